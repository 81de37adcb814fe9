// Engine library helpers: configuration wrappers, the QBP double, the two
// word-addressed host-file slots (HFR) and plain file reading.
#pragma once
#include <cstdint>
#include <cstdio>

// ------------------------------------------------------------ configuration
// Engine-thread wrappers over the configuration store (keys are passed
// whole, such as "Kavex:EEFileFullName").
int QPOSLIB_CfgStringIsEmpty(const char* key);
// Copies the value into dst when it is shorter than 255 characters and fits
// dst (size bytes, terminator included); returns dst, or null when the key is
// absent or the value does not fit. The fourth value is not used.
char* QPOSLIB_CfgGetStringCopy(const char* key, char* dst, uint32_t size, int unused);
double QPOSLIB_CfgGetDouble(const char* key, double def);
int32_t QPOSLIB_CfgGetInt32(const char* key, int32_t def);
int16_t QPOSLIB_CfgGetBoolean(const char* key, int16_t def);
// The numeric getters refuse a value that is no number as written (the
// default then, and a line in the application log). For a caller that
// checks the value itself: 1 taken, 0 absent, -1 no number (nothing logged).
int QPOSLIB_CfgReadInt32(const char* key, int32_t* out);
int QPOSLIB_CfgReadDouble(const char* key, double* out);

#define QPOSLIB_CFG_STRING_MAX 255   // engine string buffer, terminator included

// ------------------------------------------------------------ QBP double
// Three words: low 16 bits of a signed 32-bit mantissa, its high 16 bits, a
// signed 16-bit exponent; value = mantissa * 2^(exponent - 31), mantissa 0
// meaning 0. Made by truncation toward zero. NaN and infinities give three
// zero words.
int16_t QPOSLIB_DBL_dbl2qbp(uint16_t* out, double value);
double QPOSLIB_DBL_qbp2dbl(const uint16_t* in);

// ------------------------------------------------------------ HFR host files
// Two slots of host files holding 16-bit words in little-endian order;
// offsets and counts in words; results 0 or -1.
typedef struct HFR_SLOT {
    const char* path;
    FILE* file;
    uint32_t size;       // in 16-bit words
} HFR_SLOT;

#define HFR_SLOTS 2
extern HFR_SLOT HFR_data[HFR_SLOTS];

int QPOSLIB_HFR_init(uint16_t slot, uint32_t size);
int QPOSLIB_HFR_read(uint16_t slot, uint32_t offset, uint16_t* buffer, uint32_t count);
int QPOSLIB_HFR_erase(uint16_t slot, uint32_t offset, uint32_t count);
int QPOSLIB_HFR_deinit(uint16_t slot);

// ------------------------------------------------------------ file reading
// Reads exactly length bytes into the byte view of the word buffer (byte i
// is qbp_get_byte(buffer, i)); with swap 1 the two bytes of each of the
// (length + 1) / 2 words are exchanged afterwards. -1 when fewer bytes could
// be read. The buffer holds (length + 1) / 2 words.
int QPOSLIB_readFile(FILE* file, uint16_t* buffer, uint16_t length, int swap);
// Exchanges the two bytes of each of the (length + 1) / 2 words.
void SwapBytes(uint16_t* buffer, uint32_t lengthBytes);
// Exchanges the two bytes of each of count words; returns -1.
int QPOSLIB_swapOctets(uint16_t* buffer, uint32_t count);
