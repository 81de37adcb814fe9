// Base64 with the RFC 4648 alphabet and "=" padding.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Encodes one group of 1 to 3 bytes into 4 characters.
void b64_encode_block(const uint8_t* in, uint32_t len, char out[4]);
// Encodes len bytes; out needs b64_encoded_size(len) + 1 bytes (zero-ended).
uint32_t b64_encoded_size(uint32_t len);
uint32_t b64_encode(const uint8_t* in, uint32_t len, char* out);

// Decodes one full group of 4 alphabet indices (n = 4) or the pending group
// before "=" (n = 2 or 3); returns the number of bytes written.
uint32_t b64_decode_block(const uint8_t idx[4], uint32_t n, uint8_t out[3]);
// Decodes text[0..len) up to its first zero byte, skipping backspace, tab,
// line feed, form feed, carriage return and space, stopping at the first
// "=". out needs room for len / 4 * 3 + 3 bytes. 0 and *outlen, or -1 for a
// character outside the alphabet.
int b64_decode(const char* text, uint32_t len, uint8_t* out, uint32_t* outlen);

#ifdef __cplusplus
}
#endif
