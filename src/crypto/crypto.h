// Cryptographic primitives: a thin layer over OpenSSL 3 and libsodium that
// takes and gives byte strings, so protocol code reads like its definition.
#pragma once

#include "crypto/aead.h"
#include "crypto/ec.h"
#include "crypto/hash.h"
#include "crypto/hpke.h"
#include "crypto/openssl_ptr.h"
#include "crypto/rsa.h"
