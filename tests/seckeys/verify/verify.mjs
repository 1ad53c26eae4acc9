// Checks every registration and assertion in a ceremony file with an
// independent WebAuthn server implementation: challenge, origin, RP id hash,
// flags (user present and verified), the COSE key, the attestation and
// assertion signatures, and that each credential's counter grows. Each
// ceremony must also be refused with another challenge, and each assertion
// with one byte of its signature changed: a verifier that accepts those
// checks nothing.
//
//   node verify.mjs ceremonies.json
//
// The file: {"ceremonies": [{"type": "registration" | "authentication",
//   "rpId", "challenge", "credential"}...]} in the order they happened.
import { readFileSync } from 'node:fs';
import { verifyAuthenticationResponse, verifyRegistrationResponse } from '@simplewebauthn/server';

const { ceremonies } = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const credentials = new Map();
let passed = 0;
let failed = 0;

function check(condition, what) {
  if (!condition) throw new Error(what);
}

async function refused(verify) {
  try {
    return !(await verify()).verified;
  } catch {
    return true;
  }
}

const otherChallenge = (challenge) => challenge.slice(0, -1) + (challenge.endsWith('A') ? 'B' : 'A');

function withChangedSignature(credential) {
  const signature = Buffer.from(credential.response.signature, 'base64url');
  signature[Math.floor(signature.length / 2)] ^= 0x01;
  return { ...credential, response: { ...credential.response, signature: signature.toString('base64url') } };
}

for (const [index, c] of ceremonies.entries()) {
  const origin = `https://${c.rpId}`;
  try {
    if (c.type === 'registration') {
      const expect = (response, expectedChallenge) => verifyRegistrationResponse({
        response,
        expectedChallenge,
        expectedOrigin: origin,
        expectedRPID: c.rpId,
        requireUserVerification: true,
      });
      check(await refused(() => expect(c.credential, otherChallenge(c.challenge))), 'another challenge accepted');
      const result = await expect(c.credential, c.challenge);
      check(result.verified, 'registration not verified');
      const info = result.registrationInfo;
      check(info.userVerified, 'user not verified');
      check(info.credential.id === c.credential.id, 'credential id differs from the attested one');
      credentials.set(info.credential.id, { ...info.credential });
    } else {
      const known = credentials.get(c.credential.id);
      check(known, `assertion for an unregistered credential ${c.credential.id}`);
      const expect = (response, expectedChallenge) => verifyAuthenticationResponse({
        response,
        expectedChallenge,
        expectedOrigin: origin,
        expectedRPID: c.rpId,
        credential: known,
        requireUserVerification: true,
      });
      check(await refused(() => expect(c.credential, otherChallenge(c.challenge))), 'another challenge accepted');
      check(await refused(() => expect(withChangedSignature(c.credential), c.challenge)), 'a changed signature accepted');
      const result = await expect(c.credential, c.challenge);
      check(result.verified, 'assertion not verified');
      check(result.authenticationInfo.userVerified, 'user not verified');
      check(result.authenticationInfo.newCounter > known.counter, 'counter did not grow');
      known.counter = result.authenticationInfo.newCounter;
    }
    passed += 1;
  } catch (error) {
    failed += 1;
    console.error(`ceremony ${index} (${c.type}): ${error.message}`);
  }
}

if (ceremonies.length === 0) {
  console.error('no ceremonies to check');
  failed += 1;
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
