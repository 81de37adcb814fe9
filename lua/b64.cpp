// Base64 encoding and decoding.
#include "b64.h"

// Turns bytes into padded text and back, three bytes to four characters at a time. Encoding packs
// a group into a 24-bit word and looks up its 6-bit slices in this table; decoding reverses the
// lookup with b64_index and unpacks every four indices. No state is kept between calls.
static const char b64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void b64_encode_block(const uint8_t* in, uint32_t len, char out[4])
{
    // Missing bytes stay zero: the single byte 0x4D gives indices 19 and 16, hence "TQ==".
    uint32_t v = (uint32_t)in[0] << 16;
    if (len > 1)
        v |= (uint32_t)in[1] << 8;
    if (len > 2)
        v |= in[2];
    out[0] = b64_alphabet[(v >> 18) & 63];
    out[1] = b64_alphabet[(v >> 12) & 63];
    out[2] = len > 1 ? b64_alphabet[(v >> 6) & 63] : '=';
    out[3] = len > 2 ? b64_alphabet[v & 63] : '=';
}

uint32_t b64_encoded_size(uint32_t len)
{
    // Rounds up without forming len + 2, which could wrap; 4 bytes give (1 + 1) * 4 = 8.
    return (len / 3 + (len % 3 ? 1 : 0)) * 4;
}

uint32_t b64_encode(const uint8_t* in, uint32_t len, char* out)
{
    uint32_t o = 0;
    for (uint32_t i = 0; i < len; i += 3) {
        b64_encode_block(in + i, len - i >= 3 ? 3 : len - i, out + o);
        o += 4;
    }
    out[o] = '\0';
    return o;
}

uint32_t b64_decode_block(const uint8_t idx[4], uint32_t n, uint8_t out[3])
{
    uint32_t v = ((uint32_t)idx[0] << 18) | ((uint32_t)idx[1] << 12);
    if (n > 2)
        v |= (uint32_t)idx[2] << 6;
    if (n > 3)
        v |= idx[3];
    // n indices carry n - 1 whole bytes; the spare low bits are dropped.
    out[0] = (uint8_t)(v >> 16);
    if (n == 2)
        return 1;
    out[1] = (uint8_t)(v >> 8);
    if (n == 3)
        return 2;
    out[2] = (uint8_t)v;
    return 3;
}

static int b64_index(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

int b64_decode(const char* text, uint32_t len, uint8_t* out, uint32_t* outlen)
{
    uint8_t group[4];
    uint32_t n = 0, o = 0;
    for (uint32_t i = 0; i < len && text[i]; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c == 8 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32)
            continue;
        if (c == '=') {
            // A lone pending index holds 6 bits, less than a byte, so it yields nothing.
            if (n >= 2)
                o += b64_decode_block(group, n, out + o);
            n = 0;
            break;
        }
        int k = b64_index(c);
        // *outlen stays unset here, though out may already hold earlier groups.
        if (k < 0)
            return -1;
        group[n++] = (uint8_t)k;
        if (n == 4) {
            o += b64_decode_block(group, 4, out + o);
            n = 0;
        }
    }
    *outlen = o;
    return 0;
}
