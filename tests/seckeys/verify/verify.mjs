// Checks every registration and assertion in a ceremony file with an
// independent WebAuthn server implementation: challenge, origin, RP id hash,
// flags (user present and verified), the COSE key, the attestation and
// assertion signatures, and that each credential's counter grows.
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

for (const [index, c] of ceremonies.entries()) {
  const origin = `https://${c.rpId}`;
  try {
    if (c.type === 'registration') {
      const result = await verifyRegistrationResponse({
        response: c.credential,
        expectedChallenge: c.challenge,
        expectedOrigin: origin,
        expectedRPID: c.rpId,
        requireUserVerification: true,
      });
      check(result.verified, 'registration not verified');
      const info = result.registrationInfo;
      check(info.userVerified, 'user not verified');
      check(info.credential.id === c.credential.id, 'credential id differs from the attested one');
      credentials.set(info.credential.id, { ...info.credential });
    } else {
      const known = credentials.get(c.credential.id);
      check(known, `assertion for an unregistered credential ${c.credential.id}`);
      const result = await verifyAuthenticationResponse({
        response: c.credential,
        expectedChallenge: c.challenge,
        expectedOrigin: origin,
        expectedRPID: c.rpId,
        credential: known,
        requireUserVerification: true,
      });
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
