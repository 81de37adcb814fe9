// hexwords: a memory dump as "0xADDRESS:0xWORD" lines of little-endian
// 32-bit words.
#pragma once
#include <stdint.h>

// Start address in automatic base, as a 32-bit strtoul would read it.
uint32_t hexwords_parse_address(const char* text);
int hexwords_main(int argc, char** argv);
