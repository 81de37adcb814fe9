// Key=value configuration store.
#include "cfg.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "regfile.h"

static const uint32_t KEY_BUF = 256;
static const uint32_t DEL_KEY_BUF = 257;
static const uint32_t LINE_BUF = 2049;

static const char* const cfg_true_words[] = {"on", "enabled", "1", "enable", "active", "true"};
static const char* const cfg_false_words[] = {"off", "disabled", "0", "disable", "inactive", "false"};

// ---------------------------------------------------------------- helpers

static int is_ctrl(unsigned char c) { return c < 32 || c == 127; }
static int is_blank_or_ctrl(unsigned char c) { return c == ' ' || c == '\t' || is_ctrl(c); }

// Test seam: called at each step of an in-place save and of a read, with the
// step's name; none in the product.
void (*cfg_step_hook)(const char* step) = nullptr;

static void step(const char* name)
{
    if (cfg_step_hook)
        cfg_step_hook(name);
}

// Takes a lock on the open file itself (the inode: every name and mount of
// the file sees it); 0 once held.
static int lock_file(int fd, int how)
{
    while (flock(fd, how) != 0)
        if (errno != EINTR)
            return -1;
    return 0;
}

// Copy of s[0..len) trimmed at both ends of the characters pred accepts.
static char* trimmed_copy(const char* s, size_t len, int (*pred)(unsigned char))
{
    while (len > 0 && pred((unsigned char)*s)) {
        s++;
        len--;
    }
    while (len > 0 && pred((unsigned char)s[len - 1]))
        len--;
    char* out = (char*)malloc(len + 1);
    if (!out)
        return nullptr;
    memcpy(out, s, len);
    out[len] = '\0';
    return out;
}

static void drop_escaped(cfg_entry* e)
{
    if (e->escaped && e->escaped != e->value)
        free(e->escaped);
    e->escaped = nullptr;
}

static void free_cfg_entry(cfg_entry* e)
{
    drop_escaped(e);
    free(e->key);
    free(e->value);
    free(e);
}

// Value of the run of decimal digits at s, saturated to 32 bits.
static uint64_t parse_decimal_run(const char* s)
{
    uint64_t v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        v = v * 10 + (uint64_t)(*s - '0');
        if (v > 0xffffffffull)
            v = 0xffffffffull;
    }
    return v;
}

int natural_key_compare(const char* a, const char* b)
{
    if (a == b)
        return 0;
    if (!a)
        return -1;
    if (!b)
        return 1;
    for (;; a++, b++) {
        if (!*a || !*b) {
            if (!*a && !*b)
                return 0;
            return !*a ? -1 : 1;
        }
        uint64_t wa = isdigit((unsigned char)*a) ? parse_decimal_run(a) + 256
                                                 : (uint64_t)tolower((unsigned char)*a);
        uint64_t wb = isdigit((unsigned char)*b) ? parse_decimal_run(b) + 256
                                                 : (uint64_t)tolower((unsigned char)*b);
        if (wa != wb)
            return wa < wb ? -1 : 1;
    }
}

static int keys_equal(const char* a, const char* b) { return natural_key_compare(a, b) == 0; }

// A key whose last dot-separated component is "comment".
static int is_comment_key(const char* key)
{
    const char* dot = strrchr(key, '.');
    return strcmp(dot ? dot + 1 : key, "comment") == 0;
}

// A line break left inside a text once its ends are trimmed would start a
// new line in the saved file.
static int has_line_break(const char* s)
{
    if (!s)
        return 0;
    size_t len = strlen(s);
    while (len > 0 && is_ctrl((unsigned char)*s)) {
        s++;
        len--;
    }
    while (len > 0 && is_ctrl((unsigned char)s[len - 1]))
        len--;
    return memchr(s, '\n', len) != nullptr || memchr(s, '\r', len) != nullptr;
}

// Longest line the stream reader takes in one piece; the rest of a longer
// line would be read as a line of its own.
static const size_t LINE_MAX_CHARS = LINE_BUF - 1;

// A key the reader gives back as itself: nothing its trimming removes, no
// "=" (the first one ends the key), no line feed, and no "#" in front (a
// comment line).
static int key_reads_back(const char* key)
{
    size_t len = strlen(key);
    if (len > 0 && (is_blank_or_ctrl((unsigned char)key[0]) ||
                    is_blank_or_ctrl((unsigned char)key[len - 1])))
        return 0;
    return key[0] != '#' && !strchr(key, '=') && !strchr(key, '\n');
}

// A line "key=value" that the stream reader gives back as the same entry.
static int entry_reads_back(const char* key, const char* value)
{
    if (!key_reads_back(key))
        return 0;
    size_t lv = 0;
    if (value) {
        lv = strlen(value);
        if (lv > 0 && (is_ctrl((unsigned char)value[0]) || is_ctrl((unsigned char)value[lv - 1])))
            return 0;
        if (strchr(value, '\n'))
            return 0;
    }
    return strlen(key) + 1 + lv <= LINE_MAX_CHARS;
}

// A change whose entry could not be saved and read back as it is: a value
// with a line break inside, or a key or line entry_reads_back refuses.
static int change_refused(const char* key, const char* value)
{
    if (has_line_break(value) || has_line_break(key) || !key_reads_back(key))
        return 1;
    size_t lv = 0;
    if (value) {
        size_t start = 0;
        lv = strlen(value);
        while (start < lv && is_ctrl((unsigned char)value[start]))
            start++;
        while (lv > start && is_ctrl((unsigned char)value[lv - 1]))
            lv--;
        lv -= start;
    }
    return strlen(key) + 1 + lv > LINE_MAX_CHARS;
}

// Entry from one line; null when the line is not an entry or memory runs out.
static cfg_entry* entry_from_line(const char* line, size_t len)
{
    const char* eq = (const char*)memchr(line, '=', len);
    if (!eq)
        return nullptr;
    cfg_entry* e = (cfg_entry*)calloc(1, sizeof *e);
    if (!e)
        return nullptr;
    e->key = trimmed_copy(line, (size_t)(eq - line), is_blank_or_ctrl);
    e->value = trimmed_copy(eq + 1, len - (size_t)(eq - line) - 1, is_ctrl);
    if (!e->key || !e->value) {
        free_cfg_entry(e);
        return nullptr;
    }
    return e;
}

// The first entry heads the list; later ones go directly behind it.
static void head_insert(cfg_entry** head, cfg_entry* e)
{
    if (!*head) {
        e->next = nullptr;
        *head = e;
    } else {
        e->next = (*head)->next;
        (*head)->next = e;
    }
}

// ---------------------------------------------------------------- parsing

cfg_entry* parse_stream(FILE* stream)
{
    if (!stream)
        return nullptr;
    cfg_entry* head = nullptr;
    char line[LINE_BUF];
    while (fgets(line, sizeof line, stream)) {
        if (line[0] == '#' || line[0] == '\n' || line[0] == '\0' || line[0] == '\r')
            continue;
        cfg_entry* e = entry_from_line(line, strlen(line));
        if (e)
            head_insert(&head, e);
    }
    return head;
}

cfg_entry* parse_string(const char* text)
{
    if (!text)
        return nullptr;
    cfg_entry* head = nullptr;
    const char* p = text;
    while (*p) {
        const char* nl = strchr(p, '\n');
        size_t len = nl ? (size_t)(nl - p) : strlen(p);
        if (len > 0 && p[0] != '#') {
            cfg_entry* e = entry_from_line(p, len);
            if (e)
                head_insert(&head, e);
        }
        if (!nl)
            break;
        p = nl + 1;
    }
    return head;
}

// Read under a shared lock on the file: an in-place save of it (which holds
// the lock whole) is seen before or after, never halfway. Only a regular
// file is read.
cfg_entry* parse(const char* path)
{
    FILE* f = fopen_regular(path);
    if (!f)
        return nullptr;
    lock_file(fileno(f), LOCK_SH);   // without one (none taken there), read all the same
    step("read locked");
    cfg_entry* store = parse_stream(f);
    fclose(f);
    return store;
}

void free_cfg(cfg_entry* store)
{
    while (store) {
        cfg_entry* next = store->next;
        free_cfg_entry(store);
        store = next;
    }
}

void free_cfg_it(cfg_entry* it)
{
    while (it) {
        cfg_entry* next = it->next;
        drop_escaped(it);
        free(it);
        it = next;
    }
}

int parse_str(void)
{
    return 0;
}

// ---------------------------------------------------------------- writing

static int write_entries(FILE* f, cfg_entry* store)
{
    for (cfg_entry* e = store; e; e = e->next)
        if (fprintf(f, "%s=%s\n", e->key, e->value ? e->value : "") < 0)
            return -1;
    return 0;
}

// The lines of the store as one text; null when memory runs out.
static char* store_text(cfg_entry* store, size_t* len)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    if (!f)
        return nullptr;
    int rc = write_entries(f, store);
    if (fclose(f) != 0 || rc != 0) {
        free(text);
        return nullptr;
    }
    *len = size;
    return text;
}

static int write_all_at(int fd, const char* data, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = pwrite(fd, data + done, len - done, (off_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += (size_t)n;
    }
    return 0;
}

// Written to a temporary file beside the target, then renamed over it, so a
// failed write never leaves a cut file behind. old: the file replaced (its
// owner, group and mode are kept), or none for a new file. 1 when this way
// is closed (no temporary file can be made there, the owner or group cannot
// be kept, or the name cannot be replaced, as for a mount point): the target
// is untouched.
static int save_replacing(const char* text, size_t len, const char* path, const struct stat* old)
{
    size_t n = strlen(path);
    char* tmp = (char*)malloc(n + 16);
    if (!tmp)
        return -1;
    memcpy(tmp, path, n);
    memcpy(tmp + n, ".tmpXXXXXX", 11);
    int fd = mkstemp(tmp);
    if (fd < 0) {
        free(tmp);
        return old ? 1 : -1;
    }
    int rc = 0;
    mode_t mode;
    if (old) {
        // the owner first: a change of owner clears the set-id bits
        struct stat mine;
        if (fstat(fd, &mine) != 0)
            rc = -1;
        else if ((mine.st_uid != old->st_uid || mine.st_gid != old->st_gid) &&
                 fchown(fd, old->st_uid, old->st_gid) != 0)
            rc = 1;
        mode = old->st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    if (rc == 0 && fchmod(fd, mode) != 0)
        rc = -1;
    if (rc == 0 && (write_all_at(fd, text, len) != 0 || fsync(fd) != 0))
        rc = -1;
    if (close(fd) != 0 && rc == 0)
        rc = -1;
    if (rc == 0 && rename(tmp, path) != 0)
        rc = old ? 1 : -1;
    if (rc != 0)
        unlink(tmp);
    free(tmp);
    return rc;
}

// n blank lines at off: the reader skips them, and behind a last line
// without a line break they only end it.
static int write_blank_lines(int fd, size_t off, size_t n)
{
    char blank[512];
    memset(blank, '\n', sizeof blank);
    while (n > 0) {
        size_t part = n < sizeof blank ? n : sizeof blank;
        ssize_t w = pwrite(fd, blank, part, (off_t)off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        off += (size_t)w;
        n -= (size_t)w;
    }
    return 0;
}

// Puts text in the place of the file's cur bytes so that a kill between any
// two calls leaves a file read as the one text or the other:
//  1. a longer text first grows the file with blank lines behind the old
//     text (still read as the old text), synced;
//  2. one write puts the new text over the start, followed by blank lines up
//     to the file's length (read as the new text), synced;
//  3. the blank lines are cut, synced.
// The write of step 2 is the switch. With the room already taken it does not
// fail halfway; only a kill inside it, when the text spans pages, could end
// it at a page boundary.
static int rewrite_at(int fd, const char* text, size_t len, size_t cur)
{
    if (len > cur) {
        if (write_blank_lines(fd, cur, len - cur) != 0)
            return -1;
        step("grown");
        if (fsync(fd) != 0)
            return -1;
        step("grown, synced");
        cur = len;
    }
    char* whole = (char*)malloc(cur + 1);
    if (!whole)
        return -1;
    memcpy(whole, text, len);
    memset(whole + len, '\n', cur - len);
    int rc = write_all_at(fd, whole, cur);
    free(whole);
    if (rc != 0)
        return -1;
    step("written");
    if (fsync(fd) != 0)
        return -1;
    step("written, synced");
    if (cur > len) {
        if (ftruncate(fd, (off_t)len) != 0)
            return -1;
        step("cut");
        if (fsync(fd) != 0)
            return -1;
        step("cut, synced");
    }
    return 0;
}

// Rewrites the file through its own name, locked against other saves and
// reads of it from the old text read until the new one is synced. A write
// that fails puts the old text back.
static int save_in_place(const char* text, size_t len, const char* path, const struct stat* old)
{
    int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (lock_file(fd, LOCK_EX) != 0) {
        close(fd);
        return -1;
    }
    step("locked");
    // still the file named (a save by rename may have replaced it meanwhile)
    struct stat now, named;
    if (fstat(fd, &now) != 0 || now.st_dev != old->st_dev || now.st_ino != old->st_ino ||
        !S_ISREG(now.st_mode) || stat(path, &named) != 0 || named.st_dev != now.st_dev ||
        named.st_ino != now.st_ino) {
        close(fd);
        return -1;
    }
    // keep the old text to put back
    size_t old_len = (size_t)now.st_size;
    char* was = (char*)malloc(old_len + 1);
    int rc = was ? 0 : -1;
    size_t got = 0;
    while (rc == 0 && got < old_len) {
        ssize_t r = pread(fd, was + got, old_len - got, (off_t)got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            rc = -1;
        else
            got += (size_t)r;
    }
    if (rc == 0 && rewrite_at(fd, text, len, old_len) != 0) {
        rc = -1;
        struct stat after;
        if (fstat(fd, &after) == 0)
            rewrite_at(fd, was, old_len, (size_t)after.st_size);
    }
    free(was);
    if (close(fd) != 0)
        rc = -1;
    return rc;
}

// The mount table of this process. Fields are separated by single blanks;
// field 4 is the root of the mount inside its file system, field 5 the mount
// point, both with blanks, tabs, line feeds and backslashes as octal escapes
// ("\040").
const char* cfg_mount_table = "/proc/self/mountinfo";

// Cuts a mount table line into its first n fields; the number found.
static int mount_fields(char* line, char** fields, int n)
{
    line[strcspn(line, "\n")] = '\0';
    int found = 0;
    for (char* f = line; f && found < n; found++) {
        fields[found] = f;
        f = strchr(f, ' ');
        if (f)
            *f++ = '\0';
    }
    return found;
}

// Decodes the octal escapes of a mount table field in place.
static void mount_unescape(char* s)
{
    char* out = s;
    for (const char* p = s; *p;) {
        if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' &&
            p[3] >= '0' && p[3] <= '7') {
            *out++ = (char)(((p[1] - '0') << 6) | ((p[2] - '0') << 3) | (p[3] - '0'));
            p += 4;
        } else {
            *out++ = *p++;
        }
    }
    *out = '\0';
}

// 1 when the file st has a name a rename would not reach: a second link, or
// a mount point showing the file (a mount of the file on another name, or
// the name saved being a mount point itself). Also 1 when the mount table
// cannot be read. A mount point this process cannot reach is left out; a
// mount of a folder shows the folder, whose entries a rename changes for
// every name.
static int has_other_name(const struct stat* st)
{
    if (st->st_nlink > 1)
        return 1;
    FILE* f = fopen_regular(cfg_mount_table);   // as every fixed path
    if (!f)
        return 1;
    int found = 0;
    char* line = nullptr;
    size_t cap = 0;
    while (!found && getline(&line, &cap, f) > 0) {
        char* field[5];
        if (mount_fields(line, field, 5) < 5 || strcmp(field[3], "/") == 0)
            continue;   // a whole file system: its root is a folder
        char* point = field[4];
        mount_unescape(point);
        struct stat at;
        found = fstatat(AT_FDCWD, point, &at, AT_NO_AUTOMOUNT) == 0 &&
                at.st_dev == st->st_dev && at.st_ino == st->st_ino;
    }
    if (!found && !feof(f))
        found = 1;   // not read to its end
    free(line);
    fclose(f);
    return found;
}

// Only a regular file, or a new one, is (re)written: a named pipe, a device
// node, a folder or a link whose target is missing is refused (-1), and so
// is a store holding an entry that would not be read back as itself, and a
// file the caller may not write (root may write any: a read-only file is
// written, its mode kept). A symbolic link is followed: the regular
// file it names is written, the link stays. An existing file keeps its
// owner, group and mode: a file with no other name is replaced whole where
// its folder allows it; otherwise (more than one link, a mount of the file
// on another name or on this one, no mount table to read, a read-only
// folder, an owner the caller cannot give) it is rewritten in place, so
// that every name reads the new text, under a lock on the file that other
// such saves and parse wait for.
int save_cfg(cfg_entry* store, const char* path)
{
    if (!path)
        return -1;
    for (cfg_entry* e = store; e; e = e->next)
        if (!e->key || !entry_reads_back(e->key, e->value))
            return -1;
    struct stat st;
    char* real = realpath(path, nullptr);
    if (!real) {
        // Not there yet: a new file, unless the name is a link (to nowhere).
        if (errno != ENOENT || lstat(path, &st) == 0 || errno != ENOENT)
            return -1;
    } else if (stat(real, &st) != 0 || !S_ISREG(st.st_mode) || access(real, W_OK) != 0) {
        free(real);
        return -1;
    }
    size_t len = 0;
    char* text = store_text(store, &len);
    int rc = -1;
    if (text) {
        if (!real)
            rc = save_replacing(text, len, path, nullptr);
        else {
            rc = has_other_name(&st) ? 1 : save_replacing(text, len, real, &st);
            if (rc == 1)
                rc = save_in_place(text, len, real, &st);
        }
    }
    free(text);
    free(real);
    return rc;
}

void print_cfg(cfg_entry* store)
{
    write_entries(stdout, store);
}

int get_cfg_count(cfg_entry* list)
{
    int n = 0;
    for (; list; list = list->next)
        n++;
    return n;
}

cfg_entry* cfg_add(cfg_entry* a, cfg_entry* b)
{
    if (!a)
        return b;
    cfg_entry* last = a;
    while (last->next)
        last = last->next;
    last->next = b;
    return a;
}

cfg_entry* sort_cfg(cfg_entry* list)
{
    int swapped = 1;
    while (swapped) {
        swapped = 0;
        cfg_entry** link = &list;
        while (*link && (*link)->next) {
            cfg_entry* x = *link;
            cfg_entry* y = x->next;
            if (natural_key_compare(x->key, y->key) > 0) {
                x->next = y->next;
                y->next = x;
                *link = y;
                swapped = 1;
            }
            link = &(*link)->next;
        }
    }
    return list;
}

// ---------------------------------------------------------------- lookup

static cfg_entry* find_entry(cfg_entry* store, const char* key)
{
    for (cfg_entry* e = store; e; e = e->next)
        if (keys_equal(e->key, key))
            return e;
    return nullptr;
}

// Formats the key into buf; buf_fits is 0 when it does not fit whole (or
// cannot be formatted). Such a key is never cut: it names no entry, and a
// change under it is refused.
#define FORMAT_KEY(buf, size, fmt)                        \
    char buf[size];                                       \
    int buf##_fits;                                       \
    do {                                                  \
        va_list ap_;                                      \
        va_start(ap_, fmt);                               \
        int n_ = vsnprintf(buf, size, fmt, ap_);          \
        buf##_fits = n_ >= 0 && (uint32_t)n_ < (size);    \
        if (!buf##_fits)                                  \
            buf[0] = '\0';                                \
        va_end(ap_);                                      \
    } while (0)

// Lookup result: 1 entry found (*v its value, possibly none), 0 none (also
// for a key that did not fit).
static int lookup(cfg_entry* store, const char* key, int fits, const char** v)
{
    if (!fits)
        return 0;
    cfg_entry* e = find_entry(store, key);
    if (!e)
        return 0;
    *v = e->value;
    return 1;
}

const char* get_value(cfg_entry* store, const char* def, const char* fmt, ...)
{
    FORMAT_KEY(key, KEY_BUF, fmt);
    const char* v;
    return lookup(store, key, key_fits, &v) ? v : def;
}

const char* esc_value(cfg_entry* entry)
{
    if (!entry || !entry->value)
        return nullptr;
    if (entry->escaped)
        return entry->escaped;
    size_t extra = 0;
    for (const char* s = entry->value; *s; s++)
        if (strchr("`\\\"$", *s))
            extra++;
    if (extra == 0) {
        entry->escaped = entry->value;
        return entry->escaped;
    }
    char* out = (char*)malloc(strlen(entry->value) + extra + 1);
    if (!out)
        return nullptr;
    char* o = out;
    for (const char* s = entry->value; *s; s++) {
        if (strchr("`\\\"$", *s))
            *o++ = '\\';
        *o++ = *s;
    }
    *o = '\0';
    entry->escaped = out;
    return out;
}

const char* get_esc_value(cfg_entry* store, const char* def, const char* fmt, ...)
{
    FORMAT_KEY(key, KEY_BUF, fmt);
    cfg_entry* e = key_fits ? find_entry(store, key) : nullptr;
    return e ? esc_value(e) : def;
}

// Reads text as a number in the given base (0: automatic) the way the C
// library does: leading white space, a sign, trailing text ignored. Unsigned
// reads wrap a negative number as 32-bit strtoul does. 1 and *out on success.
static int read_number(const char* text, int base, int is_unsigned, int64_t* out)
{
    if (!text)
        return 0;
    const char* p = text;
    while (isspace((unsigned char)*p))
        p++;
    int neg = 0;
    if (*p == '+' || *p == '-') {
        neg = *p == '-';
        p++;
    }
    if (!isdigit((unsigned char)*p))
        return 0;   // no digit (a second sign or blank is not a number)
    errno = 0;
    char* end = nullptr;
    unsigned long long mag = strtoull(p, &end, base);
    if (end == p)
        return 0;
    if (errno == ERANGE)
        return 0;
    if (is_unsigned) {
        if (mag > 0xffffffffull)
            return 0;
        uint32_t v = (uint32_t)mag;
        *out = (int64_t)(neg ? (uint32_t)(0u - v) : v);
        return 1;
    }
    if (!neg && mag > (unsigned long long)INT64_MAX)
        return 0;
    if (neg && mag > (unsigned long long)INT64_MAX + 1ull)
        return 0;
    *out = neg ? (int64_t)(0ull - mag) : (int64_t)mag;
    return 1;
}

int32_t get_int32(cfg_entry* store, int32_t def, const char* fmt, ...)
{
    FORMAT_KEY(key, KEY_BUF, fmt);
    const char* v;
    int64_t n;
    if (!lookup(store, key, key_fits, &v) || !read_number(v, 0, 0, &n) || n < INT32_MIN || n > INT32_MAX)
        return def;
    return (int32_t)n;
}

uint32_t get_uint32(cfg_entry* store, uint32_t def, const char* fmt, ...)
{
    FORMAT_KEY(key, KEY_BUF, fmt);
    const char* v;
    int64_t n;
    if (!lookup(store, key, key_fits, &v) || !read_number(v, 0, 1, &n))
        return def;
    return (uint32_t)n;
}

int32_t get_int32_dec(cfg_entry* store, int32_t def, const char* fmt, ...)
{
    FORMAT_KEY(key, KEY_BUF, fmt);
    const char* v;
    int64_t n;
    if (!lookup(store, key, key_fits, &v) || !read_number(v, 10, 0, &n) || n < INT32_MIN || n > INT32_MAX)
        return def;
    return (int32_t)n;
}

int64_t get_int64(cfg_entry* store, int64_t def, const char* fmt, ...)
{
    FORMAT_KEY(key, KEY_BUF, fmt);
    const char* v;
    int64_t n;
    if (!lookup(store, key, key_fits, &v) || !read_number(v, 0, 0, &n))
        return def;
    return n;
}

int get_bool(cfg_entry* store, int def, const char* fmt, ...)
{
    FORMAT_KEY(key, KEY_BUF, fmt);
    const char* v;
    if (!lookup(store, key, key_fits, &v) || !v)
        return def;
    char* word = trimmed_copy(v, strlen(v), is_blank_or_ctrl);
    if (!word)
        return def;
    int result = def;
    for (const char* t : cfg_true_words)
        if (strcasecmp(word, t) == 0) {
            result = 1;
            goto done;
        }
    for (const char* f : cfg_false_words)
        if (strcasecmp(word, f) == 0) {
            result = 0;
            goto done;
        }
done:
    free(word);
    return result;
}

int get_cfg_key_idx(const char* key, int n)
{
    if (!key)
        return -1;
    int counted = 0;
    const char* p = key;
    for (;;) {
        const char* dot = strchr(p, '.');
        if (!dot)
            return -1;
        p = dot + 1;
        errno = 0;
        long long v = strtoll(p, nullptr, 0);
        if (v == 0 || errno == ERANGE || v > INT32_MAX || v < INT32_MIN)
            continue;
        if (++counted == n)
            return (int)v;
    }
}

// ---------------------------------------------------------------- changing

static int set_value_fmt(cfg_entry* store, const char* value, const char* key, int fits)
{
    if (!store)
        return 1;
    if (!fits || change_refused(key, value))
        return CFG_REFUSED;
    int result = 1;
    int matched = 0;
    for (cfg_entry* e = store; e; e = e->next) {
        if (!keys_equal(e->key, key))
            continue;
        matched = 1;
        if (e->value) {
            drop_escaped(e);
            free(e->value);
            e->value = nullptr;
            result = -1;
        }
        if (value) {
            e->value = trimmed_copy(value, strlen(value), is_ctrl);
            if (e->value)
                result = 0;
        }
    }
    if (matched)
        return result;
    if (!value)
        return 1;
    cfg_entry* e = (cfg_entry*)calloc(1, sizeof *e);
    if (!e)
        return 1;
    e->key = trimmed_copy(key, strlen(key), is_blank_or_ctrl);
    e->value = trimmed_copy(value, strlen(value), is_ctrl);
    if (!e->key || !e->value) {
        free_cfg_entry(e);
        return 1;
    }
    cfg_entry* last = store;
    while (last->next)
        last = last->next;
    last->next = e;
    return 1;
}

int update_value(cfg_entry* store, const char* value, const char* fmt, ...)
{
    FORMAT_KEY(key, KEY_BUF, fmt);
    return set_value_fmt(store, value, key, key_fits);
}

int update_int_value(cfg_entry* store, int value, const char* fmt, ...)
{
    FORMAT_KEY(key, KEY_BUF, fmt);
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    return set_value_fmt(store, text, key, key_fits);
}

static int add_value_fmt(cfg_entry* store, const char* value, const char* fmt, va_list ap)
{
    if (!store)
        return 0;
    va_list ap2;
    va_copy(ap2, ap);
    int len = vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    if (len < 0)
        return -1;
    char* key = (char*)malloc((size_t)len + 1);
    if (!key)
        return -1;
    vsnprintf(key, (size_t)len + 1, fmt, ap);
    if (!value || change_refused(key, value)) {
        free(key);
        return -1;
    }
    cfg_entry* e = (cfg_entry*)calloc(1, sizeof *e);
    if (!e) {
        free(key);
        return -1;
    }
    e->key = trimmed_copy(key, (size_t)len, is_blank_or_ctrl);
    e->value = trimmed_copy(value, strlen(value), is_ctrl);
    free(key);
    if (!e->key || !e->value) {
        free_cfg_entry(e);
        return -1;
    }
    cfg_entry* last = store;
    while (last->next)
        last = last->next;
    last->next = e;
    return 0;
}

int add_str_value(cfg_entry* store, const char* value, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int rc = add_value_fmt(store, value, fmt, ap);
    va_end(ap);
    return rc;
}

int add_int_value(cfg_entry* store, int value, const char* fmt, ...)
{
    char text[32];
    int n = snprintf(text, sizeof text, "%d", value);
    if (n < 0 || n >= (int)sizeof text)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    int rc = add_value_fmt(store, text, fmt, ap);
    va_end(ap);
    return rc;
}

static int key_matches(const char* entry_key, const char* key, int exact)
{
    if (exact)
        return keys_equal(entry_key, key);
    return strncmp(entry_key, key, strlen(key)) == 0;
}

int cfg_del_key(cfg_entry* store, int exact, const char* fmt, ...)
{
    FORMAT_KEY(key, DEL_KEY_BUF, fmt);
    if (!store || !key_fits)
        return 0;
    int removed = 0;
    // The caller holds the list by its first record, so a matching first
    // entry takes over the contents of the second.
    while (key_matches(store->key, key, exact)) {
        removed++;
        drop_escaped(store);
        free(store->key);
        free(store->value);
        cfg_entry* second = store->next;
        if (!second) {
            store->key = strdup("config");
            store->value = strdup("empty");
            return removed;
        }
        store->key = second->key;
        store->value = second->value;
        store->escaped = second->escaped;
        store->next = second->next;
        free(second);
    }
    cfg_entry* prev = store;
    while (prev->next) {
        cfg_entry* e = prev->next;
        if (key_matches(e->key, key, exact)) {
            prev->next = e->next;
            free_cfg_entry(e);
            removed++;
        } else {
            prev = e;
        }
    }
    return removed;
}

// ---------------------------------------------------------------- iterators

static cfg_entry* it_node(const cfg_entry* src_key_owner, const char* value)
{
    cfg_entry* n = (cfg_entry*)calloc(1, sizeof *n);
    if (!n)
        return nullptr;
    n->key = src_key_owner->key;
    n->value = (char*)value;
    return n;
}

static cfg_entry* prefix_iterator(cfg_entry* store, int exact, const char* key)
{
    cfg_entry* head = nullptr;
    for (cfg_entry* e = store; e; e = e->next) {
        if (!key_matches(e->key, key, exact))
            continue;
        cfg_entry* n = it_node(e, e->value);
        if (n)
            head_insert(&head, n);
    }
    return head;
}

cfg_entry* get_cfg_it(cfg_entry* store, int exact, const char* fmt, ...)
{
    FORMAT_KEY(key, KEY_BUF, fmt);
    return key_fits ? prefix_iterator(store, exact, key) : nullptr;
}

static cfg_entry* any_section(cfg_entry* store, const char* sub, int mode,
                              const char* value, const char* prefix)
{
    cfg_entry* it = prefix_iterator(store, 0, prefix);
    size_t lp = strlen(prefix);
    size_t ls = sub ? strlen(sub) : 0;
    cfg_entry* kept = nullptr;
    cfg_entry** tail = &kept;
    while (it) {
        cfg_entry* n = it;
        it = it->next;
        n->next = nullptr;
        size_t lk = strlen(n->key);
        const char* t = nullptr;
        if (lp + ls < lk)
            t = mode == 1 ? strchr(n->key + lp + 1, '.') : n->key + lk - ls;
        int keep = sub ? (t && keys_equal(t, sub)) : (t == nullptr);
        if (keep && value)
            keep = n->value && strcmp(n->value, value) == 0;
        if (keep) {
            *tail = n;
            tail = &n->next;
        } else {
            free_cfg_it(n);
        }
    }
    return sort_cfg(kept);
}

cfg_entry* get_cfg_any_section(cfg_entry* store, const char* sub, int mode,
                               const char* value, const char* fmt, ...)
{
    FORMAT_KEY(prefix, KEY_BUF, fmt);
    return prefix_fits ? any_section(store, sub, mode, value, prefix) : nullptr;
}

cfg_entry* get_cfg_section(cfg_entry* store, const char* sub, const char* value,
                           const char* fmt, ...)
{
    FORMAT_KEY(prefix, KEY_BUF, fmt);
    return prefix_fits ? any_section(store, sub, 1, value, prefix) : nullptr;
}

static void push_front(cfg_entry** list, const cfg_entry* owner, const char* value)
{
    cfg_entry* n = it_node(owner, value);
    if (!n)
        return;
    n->next = *list;
    *list = n;
}

cfg_entry* get_cfg_diff_it(cfg_entry* base, cfg_entry* newer)
{
    cfg_entry* out = nullptr;
    for (cfg_entry* e = newer; e; e = e->next) {
        if (is_comment_key(e->key))
            continue;
        cfg_entry* b = find_entry(base, e->key);
        if (b && b->value && e->value && strcmp(b->value, e->value) == 0)
            continue;
        if (b && !b->value && !e->value)
            continue;
        push_front(&out, e, e->value);
    }
    for (cfg_entry* e = base; e; e = e->next) {
        if (is_comment_key(e->key))
            continue;
        if (!find_entry(newer, e->key))
            push_front(&out, e, nullptr);
    }
    return out;
}
