// Fuzz target for the key=value file reader: any bytes read as a file.
// Whatever is read saves and reads back as the same entries; a change the
// store takes saves and reads back as set. Faults stop the run.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cfg.h"

namespace {

char g_dir[4096];
char g_path[4200];

void remove_files()
{
    unlink(g_path);
    rmdir(g_dir);
}

// A folder of our own below TMPDIR (or /tmp) for the saved file.
void setup()
{
    if (g_path[0])
        return;
    const char* base = getenv("TMPDIR");
    snprintf(g_dir, sizeof g_dir, "%s/cfg_fuzz.XXXXXX", base && *base ? base : "/tmp");
    if (!mkdtemp(g_dir))
        abort();
    snprintf(g_path, sizeof g_path, "%s/c.cfg", g_dir);
    atexit(remove_files);
}

// Saves to a fresh file: replacing one makes the file system flush it,
// which would slow every run down to the disk.
int save_fresh(cfg_entry* store)
{
    unlink(g_path);
    return save_cfg(store, g_path);
}

void check(bool ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "cfg_fuzz: %s\n", what);
        abort();
    }
}

bool same_text(const char* a, const char* b)
{
    return (!a && !b) || (a && b && strcmp(a, b) == 0);
}

// A list read back from the saved one: the first entry stays first, the
// others come back in reverse (each new line goes behind the head).
void check_read_back(cfg_entry* saved, cfg_entry* back)
{
    check(get_cfg_count(saved) == get_cfg_count(back), "entry count changed");
    if (!saved)
        return;
    check(same_text(saved->key, back->key) && same_text(saved->value ? saved->value : "", back->value),
          "first entry changed");
    int n = get_cfg_count(saved);
    cfg_entry** rest = (cfg_entry**)calloc((size_t)n, sizeof *rest);
    check(rest != nullptr, "out of memory");
    int k = 0;
    for (cfg_entry* e = saved->next; e; e = e->next)
        rest[k++] = e;
    cfg_entry* b = back->next;
    for (int i = k - 1; i >= 0; i--, b = b->next) {
        check(same_text(rest[i]->key, b->key), "key changed");
        check(same_text(rest[i]->value ? rest[i]->value : "", b->value), "value changed");
    }
    free(rest);
}

bool has_comment_key(cfg_entry* s)
{
    for (; s; s = s->next)
        if (s->key[0] == '#')
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setup();
    char* copy = (char*)malloc(size + 1);
    check(copy != nullptr, "out of memory");
    memcpy(copy, data, size);
    copy[size] = '\0';

    cfg_entry* s = nullptr;
    if (size > 0) {
        FILE* f = fmemopen(copy, size, "r");
        check(f != nullptr, "fmemopen");
        s = parse_stream(f);
        fclose(f);
    }
    // Every entry of a file is saved again (a key that would read back as a
    // comment excepted) and read back the same.
    int rc = save_fresh(s);
    check(rc == 0 || has_comment_key(s), "a file read could not be saved");
    if (rc == 0) {
        cfg_entry* back = parse(g_path);
        check_read_back(s, back);
        free_cfg(back);
    }

    // A change the store takes reads back as set. Key: up to the first
    // line feed of the text, value: the rest.
    if (s) {
        const char* nl = strchr(copy, '\n');
        size_t klen = nl ? (size_t)(nl - copy) : strlen(copy) / 2;
        if (klen > 200)
            klen = 200;
        char key[256];
        memcpy(key, copy, klen);
        key[klen] = '\0';
        const char* value = copy + klen + (nl ? 1 : 0);
        int r = update_value(s, value, "%s", key);
        if (r == 0 || r == 1) {
            const char* want = get_value(s, nullptr, "%s", key);
            check(want != nullptr, "value taken but not found");
            check(save_fresh(s) == 0 || has_comment_key(s), "a change taken could not be saved");
            cfg_entry* back = parse(g_path);
            if (!has_comment_key(s)) {
                check_read_back(s, back);
                check(same_text(get_value(back, nullptr, "%s", key), want), "changed value read back otherwise");
            }
            free_cfg(back);
        } else {
            check(r == CFG_REFUSED, "unexpected result of a change");
        }
    }
    free_cfg(s);

    // A text in memory has no line length limit: what saves reads back.
    cfg_entry* t = parse_string(copy);
    if (t && save_fresh(t) == 0) {
        cfg_entry* back = parse(g_path);
        check_read_back(t, back);
        free_cfg(back);
    }
    free_cfg(t);
    free(copy);
    return 0;
}
