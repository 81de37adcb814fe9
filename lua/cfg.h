// Key=value configuration store: files of "key=value" lines with dotted keys
// ("radio.1.chanbw"). A store is a list identified by its first entry; an
// empty store is a null pointer. Keys of the lookup and change functions are
// printf-style formats with their arguments.
#pragma once
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cfg_entry {
    char* key;
    char* value;       // none for an entry whose value was removed
    char* escaped;     // cache of esc_value: none, value itself, or an owned copy
    struct cfg_entry* next;
} cfg_entry;

// Result of update_value for an entry that would not be saved and read back
// as set: a key longer than 255 characters (it is never cut; the other
// functions taking a key format find no entry under it), a value holding a
// line break, a key holding "=" or a line break,
// beginning with "#" or with blanks or control characters at its ends, or a
// line "key=value" longer than the reader's 2048 characters. Refused, nothing
// changed (add_str_value gives -1). save_cfg refuses (-1) a store holding
// such an entry, any path that is not a regular file or a new one, and a
// file the caller may not write. An existing file keeps its owner, group
// and mode.
#define CFG_REFUSED (-2)

cfg_entry* parse_stream(FILE* stream);
cfg_entry* parse_string(const char* text);
cfg_entry* parse(const char* path);
void free_cfg(cfg_entry* store);
void free_cfg_it(cfg_entry* it);
int parse_str(void);

int save_cfg(cfg_entry* store, const char* path);
void print_cfg(cfg_entry* store);
int get_cfg_count(cfg_entry* list);
cfg_entry* cfg_add(cfg_entry* a, cfg_entry* b);
cfg_entry* sort_cfg(cfg_entry* list);

const char* get_value(cfg_entry* store, const char* def, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
const char* get_esc_value(cfg_entry* store, const char* def, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
const char* esc_value(cfg_entry* entry);
int32_t get_int32(cfg_entry* store, int32_t def, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
uint32_t get_uint32(cfg_entry* store, uint32_t def, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int32_t get_int32_dec(cfg_entry* store, int32_t def, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int64_t get_int64(cfg_entry* store, int64_t def, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int get_bool(cfg_entry* store, int def, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int get_cfg_key_idx(const char* key, int n);

int update_value(cfg_entry* store, const char* value, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int update_int_value(cfg_entry* store, int value, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int add_str_value(cfg_entry* store, const char* value, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int add_int_value(cfg_entry* store, int value, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int cfg_del_key(cfg_entry* store, int exact, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

cfg_entry* get_cfg_it(cfg_entry* store, int exact, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
cfg_entry* get_cfg_any_section(cfg_entry* store, const char* sub, int mode,
                               const char* value, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
cfg_entry* get_cfg_section(cfg_entry* store, const char* sub, const char* value,
                           const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
cfg_entry* get_cfg_diff_it(cfg_entry* base, cfg_entry* newer);

// Key order and equality of the store (exposed for tests): <0, 0, >0.
int natural_key_compare(const char* a, const char* b) __attribute__((visibility("hidden")));
// Test seam, none in the product: called with the name of each step of an
// in-place save ("locked", "written", ...) and of a read ("read locked").
extern void (*cfg_step_hook)(const char* step) __attribute__((visibility("hidden")));
// The mount table a save reads; tests point it at a file of their own.
extern const char* cfg_mount_table __attribute__((visibility("hidden")));

#ifdef __cplusplus
}
#endif
