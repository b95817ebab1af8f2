// Unwraps a package header, block by block, with the built-in RSA public key.
#pragma once

#include <cstdint>

// Returns the number of header bytes written, or -1 for a malformed wrapped header.
int32_t UnwrapHeader(const uint8_t* wrapped, uint8_t* header, int32_t headerLength);

// The same with another key in PEM form (for tests).
int32_t UnwrapHeaderWithKey(const char* pem, const uint8_t* wrapped, uint8_t* header,
                            int32_t headerLength);
