// Ini dictionary, reader and writer with comment blocks.
#include "ini_dict.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "applog.h"
#include "krn_number.h"
#include "krn_trace.h"
#include "logtext.h"
#include "regfile.h"

namespace {

// A null result means either a null source or a failed malloc, so callers that accept null text
// test the source first to tell the two apart. The caller owns the copy and frees it.
char* dup_text(const char* s)
{
    if (s == nullptr) return nullptr;
    size_t n = strlen(s);
    char* p = static_cast<char*>(malloc(n + 1));
    if (p != nullptr) memcpy(p, s, n + 1);
    return p;
}

// Scans all slots, because dictionary_unset leaves holes between live entries. The stored hash
// rejects most mismatches cheaply and strcasecmp decides. Both ignore case, so "Net:Host" finds
// "net:host". Returns -1 when the name is absent or an argument is null.
int find_slot(const INI_DICTIONARY* d, const char* name)
{
    if (d == nullptr || name == nullptr) return -1;
    uint32_t h = dictionary_hash(name, 0);
    for (int i = 0; i < d->capacity; i++) {
        if (d->keys[i] == nullptr) continue;
        if (d->hashes[i] == h && strcasecmp(d->keys[i], name) == 0) return i;
    }
    return -1;
}

bool grow(INI_DICTIONARY* d)
{
    // The doubling is done in 32 bits because twice a large int16_t capacity would not fit the
    // field's own type; the limit is tested before the result is narrowed.
    int32_t newcap = int32_t(d->capacity) * 2;
    if (newcap > INI_MAX_ENTRIES) return false;
    char** v = static_cast<char**>(calloc(size_t(newcap), sizeof(char*)));
    char** k = static_cast<char**>(calloc(size_t(newcap), sizeof(char*)));
    char** c = static_cast<char**>(calloc(size_t(newcap), sizeof(char*)));
    uint32_t* h = static_cast<uint32_t*>(calloc(size_t(newcap), sizeof(uint32_t)));
    // All four new arrays must exist before the old ones are touched. On failure the dictionary is
    // left exactly as it was and still usable.
    if (v == nullptr || k == nullptr || c == nullptr || h == nullptr) {
        free(v); free(k); free(c); free(h);
        return false;
    }
    // Entries keep their slot numbers, and calloc has already made the upper half free slots with
    // null keys. Only the pointers move; the texts themselves are not copied.
    size_t n = size_t(d->capacity);
    memcpy(v, d->values, n * sizeof(char*));
    memcpy(k, d->keys, n * sizeof(char*));
    memcpy(c, d->comments, n * sizeof(char*));
    memcpy(h, d->hashes, n * sizeof(uint32_t));
    free(d->values); free(d->keys); free(d->comments); free(d->hashes);
    d->values = v; d->keys = k; d->comments = c; d->hashes = h;
    d->capacity = int16_t(newcap);
    return true;
}

// The cast matters: passing a negative char to isspace is undefined, and bytes above 127 are
// negative where char is signed. A carriage return counts as blank, so rstrip also removes the one
// left by a CR LF line ending.
bool is_blank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// Removes trailing white space in place.
void rstrip(char* s)
{
    size_t n = strlen(s);
    while (n > 0 && is_blank(s[n - 1])) s[--n] = '\0';
}

// Copies s without surrounding white space into out (size >= strlen(s)+1).
void strip_copy(const char* s, size_t len, char* out)
{
    // For "  ab " with len 5, b stops at 2 and e at 4, so "ab" is copied. For all-blank text b
    // reaches len, e stays there too, and the result is empty.
    size_t b = 0;
    while (b < len && is_blank(s[b])) b++;
    size_t e = len;
    while (e > b && is_blank(s[e - 1])) e--;
    memcpy(out, s + b, e - b);
    out[e - b] = '\0';
}

// Each kind tells which outputs of classify are meaningful: header after LINE_SECTION, key and
// value after LINE_KEY. After the other kinds the buffers must not be relied on.
enum LineKind { LINE_BLANK, LINE_COMMENT, LINE_SECTION, LINE_KEY, LINE_ERROR };

// Classifies a line whose trailing white space is already gone.
LineKind classify(const char* line, char* header, char* key, char* value)
{
    const char* s = line;
    while (is_blank(*s)) s++;
    size_t len = strlen(s);
    if (len == 0) return LINE_BLANK;
    if (s[0] == ';' || s[0] == '#') return LINE_COMMENT;
    // The last character is examined, so a trailing blank would hide the bracket; that is why
    // callers run rstrip first. The first "]" ends the name: "[a]b]" gives "a". A line such as
    // "[x=1" has no final bracket and is parsed as a key named "[x".
    if (s[0] == '[' && s[len - 1] == ']') {
        const char* close = strchr(s + 1, ']');
        strip_copy(s + 1, size_t(close - (s + 1)), header);
        // A section name never holds a colon.
        if (strchr(header, ':') != nullptr) return LINE_ERROR;
        return LINE_SECTION;
    }
    const char* eq = strchr(s, '=');
    // A key line needs an "=" with something before it. Only the first "=" separates, so "a=b=c"
    // gives key "a" and value "b=c".
    if (eq == nullptr || eq == s) return LINE_ERROR;
    strip_copy(s, size_t(eq - s), key);
    const char* v = eq + 1;
    while (is_blank(*v)) v++;
    size_t vlen = 0;
    const char* vstart = v;
    // A quote opens a quoted value only if other text follows it. Inside quotes ";" and "#" are
    // ordinary, so "a;b" in double quotes yields a;b and whatever follows the closing quote is
    // ignored. Without a closing quote the rest of the line is taken.
    if ((v[0] == '"' || v[0] == '\'') && v[1] != '\0' && v[1] != v[0]) {
        vstart = v + 1;
        const char* q = strchr(vstart, v[0]);
        vlen = q != nullptr ? size_t(q - vstart) : strlen(vstart);
    } else if (v[0] != '\0' && v[0] != ';' && v[0] != '#') {
        // An unquoted value ends at the first ";" or "#", which starts an inline comment: "10 ;
        // max" yields "10" once the blanks are stripped.
        vlen = strcspn(v, ";#");
    }
    strip_copy(vstart, vlen, value);
    // An empty pair of quotes is not caught by the quoted branch, since its second character
    // equals the first. It arrives here as two quote characters and becomes the empty value.
    if (strcmp(value, "\"\"") == 0 || strcmp(value, "''") == 0) value[0] = '\0';
    return LINE_KEY;
}

// Ways the writer puts a value after "=": as it is, in double quotes, in
// single quotes, after an opening quote only (the reader then takes the
// rest of the line), or as it is with an empty inline comment after it (so
// that a key line never ends with "]"), in this order of preference.
enum ValueForm { FORM_NONE = -1, FORM_RAW, FORM_DQ, FORM_SQ, FORM_DQ_OPEN, FORM_SQ_OPEN, FORM_RAW_MARK, FORM_COUNT };

// Both tables are indexed by ValueForm from FORM_RAW up, so their order must match the enum.
// FORM_NONE and FORM_TOO_LONG are negative and must be filtered out before indexing.
const char* const k_formOpen[FORM_COUNT] = {"", "\"", "'", "\"", "'", ""};
const char* const k_formClose[FORM_COUNT] = {"", "\"", "'", "", "", " ;"};

// Returned instead of a form when only the reader's line limit stands in
// the way.
constexpr int FORM_TOO_LONG = -2;

// The form in which the key line "own=value" reads back as key own with the
// value (without its surrounding white space), FORM_TOO_LONG, or FORM_NONE.
int value_form(const char* own, const char* value)
{
    if (value == nullptr) value = "";
    if (strchr(own, '\n') != nullptr || strchr(value, '\n') != nullptr) return FORM_NONE;
    size_t olen = strlen(own), vlen = strlen(value);
    if (olen > size_t(INI_MAX_TEXT)) return FORM_NONE;
    // Even the shortest form would exceed the line limit. This test also guarantees that the value
    // fits into want below.
    if (olen + 1 + vlen > size_t(INI_MAX_LINE)) return FORM_TOO_LONG;
    char want[INI_MAX_LINE + 1];
    strip_copy(value, vlen, want);
    char line[INI_MAX_LINE + 1];
    char header[INI_MAX_TEXT + 1], key[INI_MAX_TEXT + 1], got[INI_MAX_TEXT + 1];
    int result = FORM_NONE;
    for (int form = FORM_RAW; form < FORM_COUNT; form++) {
        size_t n = olen + 1 + strlen(k_formOpen[form]) + vlen + strlen(k_formClose[form]);
        // A longer form may fail where a later one fits: an opening quote alone costs one
        // character and a quoted pair two. The loop therefore goes on, and FORM_TOO_LONG is
        // remembered in case no later form works.
        if (n > size_t(INI_MAX_LINE)) {
            result = FORM_TOO_LONG;
            continue;
        }
        snprintf(line, sizeof line, "%s=%s%s%s", own, k_formOpen[form], value, k_formClose[form]);
        rstrip(line);
        // The key must survive as well as the value. An own name containing "=" or starting with
        // ";" is split or taken as a comment here and so refused. The value is compared with its
        // stripped copy, since outer blanks are lost in reading.
        if (classify(line, header, key, got) == LINE_KEY && strcmp(key, own) == 0 && strcmp(got, want) == 0) {
            return form;
        }
    }
    return result;
}

// The form of a key entry's line (see value_form); the key's own name is
// the text after its first colon.
int key_form(const char* name, const char* value)
{
    const char* colon = strchr(name, ':');
    // The length limit is the one ini_load applies to section, colon and key together, so a name
    // accepted here is not rejected on the next load. Splitting at the first colon lets a key's
    // own name contain further colons.
    if (colon == nullptr || strlen(name) > size_t(INI_MAX_TEXT)) return FORM_NONE;
    return value_form(colon + 1, value);
}

// Whether the writer writes "[name]" so that it reads back as that section.
bool section_writable(const char* name)
{
    size_t n = strlen(name);
    if (n + 2 > size_t(INI_MAX_LINE) || strchr(name, '\n') != nullptr || strchr(name, ':') != nullptr) return false;
    char line[INI_MAX_LINE + 1];
    snprintf(line, sizeof line, "[%s]", name);
    rstrip(line);
    char header[INI_MAX_TEXT + 1], key[INI_MAX_TEXT + 1], value[INI_MAX_TEXT + 1];
    // Comparing the name catches what classify would alter: "a]b" comes back as "a", and " a"
    // loses its leading blank.
    return classify(line, header, key, value) == LINE_SECTION && strcmp(header, name) == 0;
}

}  // namespace

int ini_read_int32(const char* text, int32_t* out)
{
    int neg;
    uint64_t m;
    if (!KRN_ReadInteger(text, 0, &neg, &m)) return 0;
    // The negative range reaches one further than the positive one: "-2147483648" is accepted and
    // "2147483648" refused. On failure *out is not written, which ini_get_long relies on to keep
    // its default.
    if (neg ? m > uint64_t(INT32_MAX) + 1 : m > uint64_t(INT32_MAX)) return 0;
    *out = neg ? int32_t(-int64_t(m)) : int32_t(m);
    return 1;
}

int ini_read_uint32(const char* text, uint32_t* out)
{
    int neg;
    uint64_t m;
    // The limit applies to the magnitude, and a minus sign wraps modulo 2^32, so "-1" gives
    // 4294967295. On failure *out keeps its old value.
    if (!KRN_ReadInteger(text, 0, &neg, &m) || m > uint64_t(UINT32_MAX)) return 0;
    *out = neg ? uint32_t(0u - uint32_t(m)) : uint32_t(m);
    return 1;
}

int ini_read_double(const char* text, double* out)
{
    return KRN_ReadDecimal(text, out);
}

int ini_read_onoff(const char* text, int16_t* out)
{
    int on;
    if (!KRN_ReadOnOff(text, &on)) return 0;
    *out = int16_t(on);
    return 1;
}

// Capacities below 128 are raised to 128, so 0 is a valid way to ask for the default size. Returns
// null, with nothing left allocated, if any allocation fails. The caller releases the result with
// dictionary_del.
INI_DICTIONARY* dictionary_new(int16_t capacity)
{
    int32_t cap = capacity < 128 ? 128 : capacity;
    INI_DICTIONARY* d = static_cast<INI_DICTIONARY*>(calloc(1, sizeof(INI_DICTIONARY)));
    if (d == nullptr) return nullptr;
    d->capacity = int16_t(cap);
    d->values = static_cast<char**>(calloc(size_t(cap), sizeof(char*)));
    d->keys = static_cast<char**>(calloc(size_t(cap), sizeof(char*)));
    d->comments = static_cast<char**>(calloc(size_t(cap), sizeof(char*)));
    d->hashes = static_cast<uint32_t*>(calloc(size_t(cap), sizeof(uint32_t)));
    if (d->values == nullptr || d->keys == nullptr || d->comments == nullptr || d->hashes == nullptr) {
        free(d->values); free(d->keys); free(d->comments); free(d->hashes);
        free(d);
        return nullptr;
    }
    return d;
}

void dictionary_del(INI_DICTIONARY* d)
{
    if (d == nullptr) return;
    for (int i = 0; i < d->capacity; i++) {
        free(d->keys[i]);
        free(d->values[i]);
        free(d->comments[i]);
    }
    free(d->values); free(d->keys); free(d->comments); free(d->hashes);
    free(d);
}

// Mixes at most INI_MAX_TEXT characters, so longer names with the same beginning share a hash and
// need the comparison in find_slot. With flag 0 letters are folded to lower case. The entries are
// stored and looked up with flag 0, and the two must stay the same.
uint32_t dictionary_hash(const char* name, int flag)
{
    if (name == nullptr) return 0;
    uint32_t h = 0;
    for (int i = 0; i < INI_MAX_TEXT && name[i] != '\0'; i++) {
        char c = name[i];
        if (flag == 0) c = char(tolower(static_cast<unsigned char>(c)));
        // Going through int8_t fixes the sign of bytes above 127, so the hash does not depend on
        // whether plain char is signed: byte 0x80 adds 0xFFFFFF80.
        h += uint32_t(int32_t(int8_t(c)));
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

// The default is returned only when the name is absent. An entry stored without a value, such as a
// section, returns null even if def is not null. The text belongs to the dictionary and dies when
// the entry is replaced, unset or deleted.
const char* dictionary_get(const INI_DICTIONARY* d, const char* name, const char* def)
{
    int i = find_slot(d, name);
    return i < 0 ? def : d->values[i];
}

const char* dictionary_get_comment(const INI_DICTIONARY* d, const char* name, const char* def)
{
    int i = find_slot(d, name);
    return i < 0 ? def : d->comments[i];
}

int dictionary_set(INI_DICTIONARY* d, const char* name, const char* value)
{
    if (d == nullptr || name == nullptr) return -1;
    int i = find_slot(d, name);
    if (i >= 0) {
        char* v = nullptr;
        // The copy is made before the old value is freed. A failed allocation thus keeps the old
        // value, and value may even point at the text being replaced. The entry's comment and the
        // spelling of its key stay as they were.
        if (value != nullptr && (v = dup_text(value)) == nullptr) return -1;
        free(d->values[i]);
        d->values[i] = v;
        return 0;
    }
    if (d->count >= d->capacity && !grow(d)) return -1;
    // The first free slot is taken, including one left by dictionary_unset, so a new entry can
    // come before older ones in a dump or a written file.
    int slot = 0;
    while (slot < d->capacity && d->keys[slot] != nullptr) slot++;
    if (slot >= d->capacity) return -1;
    char* k = dup_text(name);
    char* v = value != nullptr ? dup_text(value) : nullptr;
    if (k == nullptr || (value != nullptr && v == nullptr)) {
        free(k);
        free(v);
        return -1;
    }
    d->keys[slot] = k;
    d->values[slot] = v;
    d->comments[slot] = nullptr;
    d->hashes[slot] = dictionary_hash(name, 0);
    d->count++;
    return 0;
}

// Comments attach only to existing entries, so the value must be set first. A null comment removes
// the old one; a failed copy leaves it in place.
int dictionary_set_comment(INI_DICTIONARY* d, const char* name, const char* comment)
{
    if (d == nullptr || name == nullptr || d->count == 0) return -1;
    int i = find_slot(d, name);
    if (i < 0) return -1;
    char* c = nullptr;
    if (comment != nullptr && (c = dup_text(comment)) == nullptr) return -1;
    free(d->comments[i]);
    d->comments[i] = c;
    return 0;
}

void dictionary_unset(INI_DICTIONARY* d, const char* name)
{
    int i = find_slot(d, name);
    if (i < 0) return;
    free(d->keys[i]);
    free(d->values[i]);
    free(d->comments[i]);
    // The null key marks the slot as free for every scan, and clearing the other pointers keeps
    // dictionary_del from freeing them again. Other entries are not moved.
    d->keys[i] = d->values[i] = d->comments[i] = nullptr;
    d->hashes[i] = 0;
    d->count--;
}

void dictionary_dump(const INI_DICTIONARY* d, int flag)
{
    if (d == nullptr || flag == 0) return;
    if (d->count == 0) {
        KRN_TraceF("empty dictionary%s", "\n");
        return;
    }
    for (int i = 0; i < d->capacity; i++) {
        if (d->keys[i] == nullptr) continue;
        // A blank, not a tab: the trace escapes control characters.
        KRN_TraceF("%20s [%s]%s", d->keys[i], d->values[i] != nullptr ? d->values[i] : "UNDEF", "\n");
    }
}

namespace {

// One buffer is shared by all loads, so the text from ini_load_error lasts only until the next
// ini_load, which empties it first. Longer messages are cut to fit.
char s_loadError[4096 + 128];

// Only a regular file (also through a link) is read; the open never waits.
FILE* open_for_reading(const char* path)
{
    return fopen_regular(path);
}

void set_load_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void set_load_error(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(s_loadError, sizeof s_loadError, fmt, ap);
    va_end(ap);
}

// Only after READ_LINE does the buffer hold a complete line to use. After READ_TOO_LONG or
// READ_NUL it is not even terminated.
enum ReadResult { READ_LINE, READ_END, READ_ERROR, READ_TOO_LONG, READ_NUL };

// Reads one line without its line feed into line (INI_MAX_LINE + 1 bytes).
// A last line may end at the end of the file without a line feed.
ReadResult read_line(FILE* f, char* line, int* err)
{
    size_t len = 0;
    for (;;) {
        int c = getc(f);
        if (c == EOF) {
            if (ferror(f)) {
                *err = errno;
                return READ_ERROR;
            }
            line[len] = '\0';
            // An empty rest at the end of the file is no line, so a file ending in a line feed
            // does not yield an extra blank one.
            return len > 0 ? READ_LINE : READ_END;
        }
        if (c == '\n') {
            line[len] = '\0';
            return READ_LINE;
        }
        // A NUL byte would end the string early and silently hide the rest of the line, so it is
        // reported instead of stored.
        if (c == '\0') return READ_NUL;
        // Tested after the line feed, so a line of exactly INI_MAX_LINE characters is still
        // accepted, and one byte stays free for the terminator.
        if (len == size_t(INI_MAX_LINE)) return READ_TOO_LONG;
        line[len++] = char(c);
    }
}

}  // namespace

// The opener can be replaced. A replacement returns a stream that ini_load closes with fclose, or
// null with errno set, since the error text is chosen from errno.
FILE* (*g_ini_open)(const char* path) = open_for_reading;

const char* ini_load_error(void)
{
    return s_loadError;
}

// Loading is all or nothing: any syntax, read or memory error discards the dictionary and returns
// null, with the reason in ini_load_error. After a syntax error reading goes on, so that each bad
// line is logged in one run. A loaded dictionary belongs to the caller, who releases it with
// ini_free.
INI_DICTIONARY* ini_load(const char* path)
{
    s_loadError[0] = '\0';
    if (path == nullptr) {
        set_load_error("no file name");
        return nullptr;
    }
    errno = 0;
    FILE* f = g_ini_open(path);
    if (f == nullptr) {
        // Saved at once, because the trace call below may change errno before the message is
        // built.
        int e = errno;
        // Nothing there is no fault of the file: the caller tells the first
        // start from a failure.
        if (e != ENOENT) KRN_TraceF("WARNING: inifile: cannot open %s\n", path);
        char buf[96];
        if (e == EINVAL)
            set_load_error("cannot open %s: %s is there", path, file_kind_text(path, buf, sizeof buf));
        else
            set_load_error("cannot open %s: %s", path, strerror(e));
        return nullptr;
    }
    INI_DICTIONARY* d = dictionary_new(0);
    if (d == nullptr) {
        fclose(f);
        set_load_error("memory allocation failure in %s (0)", path);
        return nullptr;
    }
    // classify copies into its outputs without bounds checks. Since a line is shorter than
    // INI_MAX_TEXT, any piece of it fits the header, key and value buffers.
    static_assert(INI_MAX_TEXT == 1024 && INI_MAX_LINE < INI_MAX_TEXT, "reader buffers");
    char line[INI_MAX_LINE + 1];
    char section[INI_MAX_TEXT + 1] = "";
    char header[INI_MAX_TEXT + 1];
    char key[INI_MAX_TEXT + 1];
    char value[INI_MAX_TEXT + 1];
    char name[INI_MAX_TEXT + 1];
    // Comment lines collect here until the next key takes them. Blank lines and section headers do
    // not clear the block, so a comment above "[net]" ends up on the first key below it.
    char comment[INI_MAX_TEXT + 1] = "";
    int lineno = 0;
    int errors = 0;
    int firstError = 0;
    bool nomem = false;
    bool failed = false;

    for (;;) {
        lineno++;
        int err = 0;
        ReadResult rr = read_line(f, line, &err);
        if (rr == READ_END) break;
        if (rr == READ_ERROR) {
            set_load_error("read error in %s (%d): %s", path, lineno, strerror(err));
            KSF_LogMsgF("WARNING: inifile: %s\n", s_loadError);
            failed = true;
            break;
        }
        if (rr == READ_NUL) {
            KSF_LogMsgF("WARNING: inifile: NUL byte in %s (%d)\n", path, lineno);
            set_load_error("NUL byte in %s (%d)", path, lineno);
            failed = true;
            break;
        }
        if (rr == READ_TOO_LONG) {
            KSF_LogMsgF("WARNING: inifile: input line too long in %s (%d)\n", path, lineno);
            set_load_error("input line too long in %s (%d)", path, lineno);
            failed = true;
            break;
        }
        rstrip(line);
        LineKind kind = classify(line, header, key, value);
        // A key whose full name is longer than the reader keeps.
        if (kind == LINE_KEY && strlen(section) + 1 + strlen(key) > size_t(INI_MAX_TEXT)) kind = LINE_ERROR;
        switch (kind) {
        case LINE_COMMENT: {
            size_t have = strlen(comment);
            size_t add = strlen(line) + (have > 0 ? 1 : 0);
            // A block keeps whole lines up to its size limit.
            if (have + add <= size_t(INI_MAX_TEXT)) {
                if (have > 0) comment[have++] = '\n';
                memcpy(comment + have, line, strlen(line) + 1);
            }
            break;
        }
        case LINE_BLANK:
            break;
        case LINE_SECTION:
            memcpy(section, header, strlen(header) + 1);
            // A section is an entry without a colon and with a null value. A repeated header finds
            // the existing entry, and its further keys join the same section.
            if (dictionary_set(d, section, nullptr) != 0) nomem = true;
            break;
        case LINE_KEY: {
            size_t sl = strlen(section), kl = strlen(key);
            // Builds "section:key", for example "net:host". Before the first header the section is
            // empty and the name is ":host". A repeated name replaces the earlier value and
            // comment.
            memcpy(name, section, sl);
            name[sl] = ':';
            memcpy(name + sl + 1, key, kl + 1);
            if (dictionary_set(d, name, value) != 0) {
                nomem = true;
            } else {
                dictionary_set_comment(d, name, comment);
                comment[0] = '\0';
            }
            break;
        }
        case LINE_ERROR:
            KSF_LogMsgF("WARNING: inifile: syntax error in %s (%d):\n", path, lineno);
            KSF_LogMsgF("-> %s\n", line);
            if (errors == 0) firstError = lineno;
            errors++;
            comment[0] = '\0';
            break;
        }
        if (nomem) {
            KSF_LogMsg("ERROR: inifile: memory allocation failure\n");
            set_load_error("memory allocation failure in %s (%d)", path, lineno);
            break;
        }
    }
    fclose(f);
    if (errors > 0 && !failed && !nomem) {
        if (errors == 1) {
            set_load_error("syntax error in %s (%d)", path, firstError);
        } else {
            set_load_error("syntax error in %s (%d) and %d more line%s", path, firstError, errors - 1,
                           errors > 2 ? "s" : "");
        }
    }
    if (errors > 0 || nomem || failed) {
        dictionary_del(d);
        return nullptr;
    }
    return d;
}

int ini_write_check(const char* name, const char* value)
{
    if (name == nullptr) return INI_WRITE_NEVER;
    // Without a colon the name denotes a section, which can be written only if it carries no
    // value.
    if (strchr(name, ':') == nullptr) return value == nullptr && section_writable(name) ? INI_WRITE_OK : INI_WRITE_NEVER;
    int form = key_form(name, value);
    return form >= 0 ? INI_WRITE_OK : form == FORM_TOO_LONG ? INI_WRITE_TOO_LONG : INI_WRITE_NEVER;
}

int ini_can_write(const char* name, const char* value)
{
    return ini_write_check(name, value) == INI_WRITE_OK ? 1 : 0;
}

int ini_can_write_comment(const char* comment)
{
    if (comment == nullptr) return 1;
    // As written: the first INI_MAX_TEXT characters, each line blank or a
    // comment line; an escaped line break always starts a comment line.
    size_t n = strnlen(comment, size_t(INI_MAX_TEXT));
    bool atStart = true;
    for (size_t j = 0; j < n; j++) {
        char c = comment[j];
        if (c == '\n') {
            atStart = true;
        } else if (atStart && !is_blank(c)) {
            // The first visible character of each line decides: "; a" followed by a line "b" is
            // refused, because "b" would be read as a key line or a syntax error.
            if (c != ';' && c != '#') return 0;
            atStart = false;
        }
    }
    return 1;
}

// Walks the section entries and, for each, scans all slots for its keys, so keys are grouped even
// when their slots are scattered. Returns how many entries were left out as unwritable; a refused
// section counts once and its keys are not visited.
int ini_write(const INI_DICTIONARY* d, FILE* f)
{
    if (d == nullptr || f == nullptr) return 0;
    int left = 0;
    for (int s = 0; s < d->capacity; s++) {
        const char* sec = d->keys[s];
        if (sec == nullptr || strchr(sec, ':') != nullptr) continue;
        if (!section_writable(sec)) {
            char shown[40 + LOG_SHOWN_EXTRA];
            KRN_TraceF("WARNING: inifile: section %s cannot be written\n", log_shown(sec, strlen(sec), 0, 40, shown));
            left++;
            continue;
        }
        fprintf(f, "\n\n[%s]\n", sec);
        size_t slen = strlen(sec);
        for (int i = 0; i < d->capacity; i++) {
            const char* k = d->keys[i];
            // The colon test after the prefix keeps section "net" from claiming "network:host".
            // Case is ignored as in find_slot, so "Net:host" is written under "[net]".
            if (k == nullptr || strncasecmp(k, sec, slen) != 0 || k[slen] != ':') continue;
            const char* v = d->values[i] != nullptr ? d->values[i] : "";
            // A value the reader would not read back is never written.
            int form = key_form(k, v);
            if (form < 0) {
                char shown[40 + LOG_SHOWN_EXTRA];
                KRN_TraceF("WARNING: inifile: value of %s cannot be written\n", log_shown(k, strlen(k), 0, 40, shown));
                left++;
                continue;
            }
            const char* c = d->comments[i];
            if (c != nullptr && c[0] != '\0' && ini_can_write_comment(c)) {
                fputc('\n', f);
                size_t n = strnlen(c, size_t(INI_MAX_TEXT));
                for (size_t j = 0; j < n; j++) {
                    // A backslash, "n" and ";" in the stored text stand for a line break that
                    // starts a new comment line. All three characters must lie within the first n;
                    // j skips two and the loop the third.
                    if (c[j] == '\\' && j + 2 < n && c[j + 1] == 'n' && c[j + 2] == ';') {
                        fputs("\n;", f);
                        j += 2;
                    } else {
                        fputc(c[j], f);
                    }
                }
                fputc('\n', f);
            }
            fprintf(f, "%s=%s%s%s\n", k + slen + 1, k_formOpen[form], v, k_formClose[form]);
        }
    }
    return left;
}

void ini_dump(const INI_DICTIONARY* d, FILE* f)
{
    if (d == nullptr || f == nullptr) return;
    for (int i = 0; i < d->capacity; i++) {
        if (d->keys[i] == nullptr) continue;
        if (d->values[i] != nullptr) {
            const char* c = d->comments[i];
            if (c != nullptr && c[0] != '\0') fprintf(f, "\n%s\n", c);
            fprintf(f, "[%s]=[%s]%s", d->keys[i], d->values[i], "\n");
        } else {
            fprintf(f, "[%s]=UNDEF%s", d->keys[i], "\n");
        }
    }
}

int ini_section_count(const INI_DICTIONARY* d)
{
    if (d == nullptr) return -1;
    int n = 0;
    for (int i = 0; i < d->capacity; i++) {
        if (d->keys[i] != nullptr && strchr(d->keys[i], ':') == nullptr) n++;
    }
    return n;
}

// The index counts sections in slot order, so it is valid only until a section is added or
// removed. Valid indexes run from 0 to ini_section_count minus 1; others give null.
const char* ini_section_name(const INI_DICTIONARY* d, int index)
{
    if (d == nullptr || index < 0) return nullptr;
    int n = 0;
    for (int i = 0; i < d->capacity; i++) {
        if (d->keys[i] != nullptr && strchr(d->keys[i], ':') == nullptr) {
            if (n == index) return d->keys[i];
            n++;
        }
    }
    return nullptr;
}

const char* ini_get_string(const INI_DICTIONARY* d, const char* name, const char* def)
{
    if (d == nullptr || name == nullptr) return def;
    return dictionary_get(d, name, def);
}

const char* ini_get_comment(const INI_DICTIONARY* d, const char* name, const char* def)
{
    if (d == nullptr || name == nullptr) return def;
    return dictionary_get_comment(d, name, def);
}

namespace {
// Marker that tells an absent name from one without a value; no stored
// text has this address.
const char k_absent[] = "";

// The value of a present entry, or null when it is absent or has no value
// (a section: numeric getters then answer their default).
const char* value_of(const INI_DICTIONARY* d, const char* name)
{
    const char* v = ini_get_string(d, name, k_absent);
    if (v == k_absent) return nullptr;
    return v;
}
}  // namespace

int32_t ini_get_long(const INI_DICTIONARY* d, const char* name, int32_t def)
{
    // The default is placed in v first and the reader overwrites it only on success, so absent,
    // malformed and out-of-range numbers all end in def.
    int32_t v = def;
    ini_read_int32(value_of(d, name), &v);
    return v;
}

uint32_t ini_get_ulong(const INI_DICTIONARY* d, const char* name, uint32_t def)
{
    uint32_t v = def;
    ini_read_uint32(value_of(d, name), &v);
    return v;
}

int16_t ini_get_int(const INI_DICTIONARY* d, const char* name, int32_t def)
{
    return int16_t(ini_get_long(d, name, def));
}

double ini_get_double(const INI_DICTIONARY* d, const char* name, double def)
{
    double v = def;
    ini_read_double(value_of(d, name), &v);
    return v;
}

int16_t ini_get_boolean(const INI_DICTIONARY* d, const char* name, int32_t def)
{
    int16_t v = int16_t(def);
    ini_read_onoff(value_of(d, name), &v);
    return v;
}

// Also answers 1 for sections and other entries with a null value, which a lookup with a null
// default cannot tell from absent ones.
int ini_find_entry(const INI_DICTIONARY* d, const char* name)
{
    return find_slot(d, name) >= 0 ? 1 : 0;
}

// A null value with a colon-free name creates a section. ini_write starts from section entries, so
// a caller adding "net:host" must also have set "net" for the key to be written.
int ini_set_string(INI_DICTIONARY* d, const char* name, const char* value)
{
    return dictionary_set(d, name, value);
}

int ini_set_comment(INI_DICTIONARY* d, const char* name, const char* comment)
{
    return dictionary_set_comment(d, name, comment);
}

void ini_unset(INI_DICTIONARY* d, const char* name)
{
    dictionary_unset(d, name);
}

void ini_free(INI_DICTIONARY* d)
{
    dictionary_del(d);
}
