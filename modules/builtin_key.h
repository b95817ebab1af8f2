#pragma once

// The built-in RSA public key (PKCS#1 PEM, 251 characters and a terminating zero),
// chosen at build time.
extern const char kBuiltinKeyPem[252];
