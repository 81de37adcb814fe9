// hexwords: a memory dump as "0xADDRESS:0xWORD" lines of little-endian
// 32-bit words.
#pragma once
#include <stdint.h>
#include <sys/types.h>

// Start address in automatic base (decimal, "0x" hexadecimal, leading "0"
// octal), digits only: 1 with the value when it fits 32 bits, else 0.
int hexwords_parse_address(const char* text, uint32_t* out);
int hexwords_main(int argc, char** argv);
// Reads of the dump go through this (read); tests may stand in.
extern ssize_t (*hexwords_read)(int fd, void* buf, size_t n);
