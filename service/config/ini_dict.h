// In-memory ini dictionary and the ini file reader and writer.
// Entry names: a section has no colon and no value; a key is
// "<section>:<key>". Names compare without regard to case but keep the
// letter case in which they first arrived; entries keep their order.
#pragma once
#include <cstdint>
#include <cstdio>

struct INI_DICTIONARY {
    int16_t count;      // entries in use
    int16_t capacity;   // slots (at least 128, doubles when full)
    char** values;
    char** keys;
    char** comments;
    uint32_t* hashes;
};

// Largest number of entries a dictionary holds.
constexpr int32_t INI_MAX_ENTRIES = 8192;
// Longest entry name and comment block the reader assembles.
constexpr int32_t INI_MAX_TEXT = 1024;

INI_DICTIONARY* dictionary_new(int16_t capacity);
void dictionary_del(INI_DICTIONARY* d);
uint32_t dictionary_hash(const char* name, int flag);
const char* dictionary_get(const INI_DICTIONARY* d, const char* name, const char* def);
const char* dictionary_get_comment(const INI_DICTIONARY* d, const char* name, const char* def);
int dictionary_set(INI_DICTIONARY* d, const char* name, const char* value);
int dictionary_set_comment(INI_DICTIONARY* d, const char* name, const char* comment);
void dictionary_unset(INI_DICTIONARY* d, const char* name);
void dictionary_dump(const INI_DICTIONARY* d, int flag);

INI_DICTIONARY* ini_load(const char* path);
void ini_write(const INI_DICTIONARY* d, FILE* f);
void ini_dump(const INI_DICTIONARY* d, FILE* f);
int ini_section_count(const INI_DICTIONARY* d);
const char* ini_section_name(const INI_DICTIONARY* d, int index);
const char* ini_get_string(const INI_DICTIONARY* d, const char* name, const char* def);
const char* ini_get_comment(const INI_DICTIONARY* d, const char* name, const char* def);
int32_t ini_get_long(const INI_DICTIONARY* d, const char* name, int32_t def);
uint32_t ini_get_ulong(const INI_DICTIONARY* d, const char* name, uint32_t def);
int16_t ini_get_int(const INI_DICTIONARY* d, const char* name, int32_t def);
double ini_get_double(const INI_DICTIONARY* d, const char* name, double def);
int16_t ini_get_boolean(const INI_DICTIONARY* d, const char* name, int32_t def);
int ini_find_entry(const INI_DICTIONARY* d, const char* name);
int ini_set_string(INI_DICTIONARY* d, const char* name, const char* value);
int ini_set_comment(INI_DICTIONARY* d, const char* name, const char* comment);
void ini_unset(INI_DICTIONARY* d, const char* name);
void ini_free(INI_DICTIONARY* d);

// Text to number conversions with automatic base ("0x" hexadecimal, leading
// "0" octal), saturating to the 32-bit ranges on every host.
int32_t ini_parse_int32(const char* text);
uint32_t ini_parse_uint32(const char* text);
