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

// Longest line the reader takes, without its line feed.
constexpr int32_t INI_MAX_LINE = 1022;

INI_DICTIONARY* ini_load(const char* path);
// Why the last ini_load failed ("cannot open <path>: <system error>",
// "read error in <path> (<line>): <system error>", "NUL byte in <path>
// (<line>)", "input line too long in <path> (<line>)", "syntax error in
// <path> (<line>)[ and N more line(s)]", "memory allocation failure in
// <path> (<line>)"); empty after a load that succeeded.
const char* ini_load_error(void);
// Opens the file ini_load reads ("r"); tests replace it.
extern FILE* (*g_ini_open)(const char* path);
// Whether ini_write writes an entry so that ini_load reads back the same
// name and value (white space around a value is never part of it): OK;
// TOO_LONG when only the reader's line limit stands in the way (such an
// entry is left out of the file); NEVER when the file cannot hold it (a
// line feed, a value quoting cannot keep, a name the reader would read as
// another). A name without colon is a section, which has no value.
enum { INI_WRITE_OK = 0, INI_WRITE_TOO_LONG = 1, INI_WRITE_NEVER = -1 };
int ini_write_check(const char* name, const char* value);
// 1 when ini_write_check answers INI_WRITE_OK, else 0.
int ini_can_write(const char* name, const char* value);
// 1 when ini_write writes the block as comment lines only, else 0.
int ini_can_write_comment(const char* comment);
// Writes every section and entry; returns how many it had to leave out
// (a section or value the file cannot hold, see ini_write_check), 0 when
// the file holds everything.
int ini_write(const INI_DICTIONARY* d, FILE* f);
void ini_dump(const INI_DICTIONARY* d, FILE* f);
int ini_section_count(const INI_DICTIONARY* d);
const char* ini_section_name(const INI_DICTIONARY* d, int index);
const char* ini_get_string(const INI_DICTIONARY* d, const char* name, const char* def);
const char* ini_get_comment(const INI_DICTIONARY* d, const char* name, const char* def);
// The numeric getters read the value with the readers below; the default
// when the entry is absent, has no value or holds no number of the kind.
int32_t ini_get_long(const INI_DICTIONARY* d, const char* name, int32_t def);
uint32_t ini_get_ulong(const INI_DICTIONARY* d, const char* name, uint32_t def);
int16_t ini_get_int(const INI_DICTIONARY* d, const char* name, int32_t def);
double ini_get_double(const INI_DICTIONARY* d, const char* name, double def);
// The default too when the value is no on/off value (ini_read_onoff).
int16_t ini_get_boolean(const INI_DICTIONARY* d, const char* name, int32_t def);
int ini_find_entry(const INI_DICTIONARY* d, const char* name);
int ini_set_string(INI_DICTIONARY* d, const char* name, const char* value);
int ini_set_comment(INI_DICTIONARY* d, const char* name, const char* comment);
void ini_unset(INI_DICTIONARY* d, const char* name);
void ini_free(INI_DICTIONARY* d);

// Numbers as written: 1 with *out when the whole text, blanks around it
// aside, is a number of the kind; 0 when it is not (empty, blanks only,
// letters, trailing characters, a digit outside its base such as "08" or
// "0x1G", a value the kind cannot hold), *out then unchanged. Integers
// take an optional sign and "0x" hexadecimal, a leading "0" octal or
// decimal digits: int32 from -2147483648 to 2147483647, uint32 up to
// 4294967295 (a "-" negates modulo 2^32, as strtoul does). Doubles take a
// decimal fraction (digits with an optional point, an optional exponent)
// or a "0x" hexadecimal whole number, and are finite.
int ini_read_int32(const char* text, int32_t* out);
int ini_read_uint32(const char* text, uint32_t* out);
int ini_read_double(const char* text, double* out);
// An on/off value (KRN_ReadOnOff): 1 with *out 1 (on) or 0 (off); 0 for
// any other text, *out then unchanged.
int ini_read_onoff(const char* text, int16_t* out);
