// Configuration store.
#include "ksf_cfg.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "applog.h"
#include "ini_dict.h"
#include "krn_trace.h"
#include "krn_upcalls.h"

namespace {

struct KSF_CFG_STORE {
    pthread_mutex_t mutex;
    INI_DICTIONARY* dictionary;
    char number[32];
    int16_t changed;
};

KSF_CFG_STORE _g_cfg = {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, nullptr, {0}, 0};

// Texts replaced while the store is open, freed when it is closed.
char** s_retired = nullptr;
size_t s_retiredCount = 0;
size_t s_retiredCap = 0;

// A file that failed to load, held open (never read) so that no later file
// can have its device and inode while it is protected; the store never
// writes over it. -1: none.
int s_protFd = -1;

// Why the last KSF_CfgLoadFile failed; empty after one that succeeded.
char s_loadError[4096 + 128];

char s_makeI[256];
char s_makeF[256];

struct Guard {
    Guard() { pthread_mutex_lock(&_g_cfg.mutex); }
    ~Guard() { pthread_mutex_unlock(&_g_cfg.mutex); }
};

void free_retired()
{
    for (size_t i = 0; i < s_retiredCount; i++) free(s_retired[i]);
    free(s_retired);
    s_retired = nullptr;
    s_retiredCount = s_retiredCap = 0;
}

// Keeps a replaced text alive until the store closes.
void retire(char* text)
{
    if (text == nullptr) return;
    if (s_retiredCount == s_retiredCap) {
        size_t cap = s_retiredCap == 0 ? 16 : s_retiredCap * 2;
        char** n = static_cast<char**>(realloc(s_retired, cap * sizeof(char*)));
        if (n == nullptr) {
            free(text);
            return;
        }
        s_retired = n;
        s_retiredCap = cap;
    }
    s_retired[s_retiredCount++] = text;
}

int slot_of(const char* key)
{
    INI_DICTIONARY* d = _g_cfg.dictionary;
    if (d == nullptr || key == nullptr) return -1;
    uint32_t h = dictionary_hash(key, 0);
    for (int i = 0; i < d->capacity; i++) {
        if (d->keys[i] != nullptr && d->hashes[i] == h && strcasecmp(d->keys[i], key) == 0) return i;
    }
    return -1;
}

char* copy_out(const char* text, char* buf, uint32_t size)
{
    if (text == nullptr || buf == nullptr) return nullptr;
    size_t n = strlen(text);
    if (n >= size) return nullptr;
    memcpy(buf, text, n + 1);
    return buf;
}

void unprotect()
{
    if (s_protFd >= 0) close(s_protFd);
    s_protFd = -1;
}

void protect(const char* path)
{
    int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) return;
    unprotect();
    s_protFd = fd;
}

// Whether path names the protected file. The protection ends once that file
// has no name left (removed, or replaced by a rename).
bool is_protected(const char* path)
{
    if (s_protFd < 0 || path == nullptr) return false;
    struct stat held, named;
    if (fstat(s_protFd, &held) != 0 || held.st_nlink == 0) {
        unprotect();
        return false;
    }
    return stat(path, &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// Writes the dictionary to a temporary file beside target and renames it
// over target, so a crash never leaves a half-written configuration.
int save_atomic(const char* path)
{
    char target[PATH_MAX];
    struct stat lst;
    if (lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode) && realpath(path, target) != nullptr) {
        // Keep the link; replace the file it names.
    } else if (strlen(path) < sizeof target) {
        memcpy(target, path, strlen(path) + 1);
    } else {
        return -1;
    }
    char tmp[PATH_MAX + 8];
    if (snprintf(tmp, sizeof tmp, "%s.tmp", target) >= int(sizeof tmp)) return -1;
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) {
        unlink(tmp);
        fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    }
    if (fd < 0) {
        KRN_TraceP("ERROR: KSF_CfgSaveFile: cannot create %s: ", tmp);
        return -1;
    }
    struct stat st;
    if (stat(target, &st) == 0) fchmod(fd, st.st_mode & 07755);
    FILE* f = fdopen(fd, "wb");
    if (f == nullptr) {
        close(fd);
        unlink(tmp);
        return -1;
    }
    // A save that would leave an entry out (with its comment block) keeps
    // the file as it was.
    if (ini_write(_g_cfg.dictionary, f) != 0) {
        KRN_TraceF("ERROR: KSF_CfgSaveFile: %s left as it was: a value is over the line limit\n", target);
        fclose(f);
        unlink(tmp);
        return -1;
    }
    bool ok = fflush(f) == 0 && ferror(f) == 0 && fsync(fd) == 0;
    if (fclose(f) != 0) ok = false;
    if (!ok || rename(tmp, target) != 0) {
        KRN_TraceP("ERROR: KSF_CfgSaveFile: cannot write %s: ", target);
        unlink(tmp);
        return -1;
    }
    // Make the rename itself durable.
    char dir[PATH_MAX + 8];
    memcpy(dir, target, strlen(target) + 1);
    char* slash = strrchr(dir, '/');
    if (slash == nullptr) {
        snprintf(dir, sizeof dir, ".");
    } else if (slash == dir) {
        dir[1] = '\0';
    } else {
        *slash = '\0';
    }
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 1;
}

bool has_line_break(const char* text)
{
    return text != nullptr && strpbrk(text, "\r\n") != nullptr;
}

int set_common(const char* key, const char* value)
{
    Guard g;
    if (_g_cfg.dictionary == nullptr) return -1;
    _g_cfg.changed = 1;
    // Only what the file holds and gives back unchanged: a line break would
    // add lines to the file, and a file that fails to load is not used. A
    // text over the file's line limit is kept in memory only, and a save
    // refuses to write the file while it is there.
    if (key == nullptr || has_line_break(key) || has_line_break(value) ||
        ini_write_check(key, value) == INI_WRITE_NEVER) {
        return -1;
    }
    int slot = slot_of(key);
    char* old = nullptr;
    if (slot >= 0) {
        old = _g_cfg.dictionary->values[slot];
        _g_cfg.dictionary->values[slot] = nullptr;
    }
    int r = ini_set_string(_g_cfg.dictionary, key, value);
    if (r != 0 && slot >= 0) {
        _g_cfg.dictionary->values[slot] = old;
    } else {
        retire(old);
    }
    return r;
}

}  // namespace

int KSF_CfgOpen(int32_t capacity)
{
    Guard g;
    if (_g_cfg.dictionary != nullptr) {
        if (_g_cfg.changed) KRN_Trace("WARNING: KSF_CfgOpen: changes to ini file not saved\n");
        ini_free(_g_cfg.dictionary);
        _g_cfg.dictionary = nullptr;
        free_retired();
    }
    int16_t cap = capacity > INI_MAX_ENTRIES ? int16_t(INI_MAX_ENTRIES)
                  : capacity < 0            ? int16_t(0)
                                            : int16_t(capacity);
    _g_cfg.dictionary = dictionary_new(cap);
    _g_cfg.changed = 0;
    return _g_cfg.dictionary != nullptr ? 1 : -1;
}

const char* KSF_CfgGetLoadError(void)
{
    return s_loadError;
}

int KSF_CfgLoadFile(const char* path)
{
    Guard g;
    if (_g_cfg.dictionary != nullptr) return -2;
    _g_cfg.changed = 0;
    _g_cfg.dictionary = ini_load(path);
    snprintf(s_loadError, sizeof s_loadError, "%s", ini_load_error());
    if (_g_cfg.dictionary == nullptr) {
        struct stat st;
        if (path != nullptr && lstat(path, &st) != 0 && errno == ENOENT) {
            // No file yet: the first start, which writes one.
            KRN_TraceF("INFO: KSF_CfgLoadFile: no file %s yet, starting from the defaults\n", path);
            return -1;
        }
        KRN_TraceF("ERROR: KSF_CfgLoadFile: cannot load file: %s\n", path != nullptr ? path : "");
        // The file is there but unusable: keep it as the user left it.
        if (path != nullptr) protect(path);
        return -1;
    }
    if (is_protected(path)) unprotect();
    return 1;
}

int KSF_CfgIsProtected(const char* path)
{
    Guard g;
    return is_protected(path) ? 1 : 0;
}

int KSF_CfgIsChanged(void)
{
    Guard g;
    return _g_cfg.dictionary != nullptr && _g_cfg.changed ? 1 : 0;
}

int KSF_CfgSaveFile(const char* path, int onlyIfChanged)
{
    Guard g;
    if (_g_cfg.dictionary == nullptr || path == nullptr) return -1;
    if (onlyIfChanged && !_g_cfg.changed) return 0;
    if (is_protected(path)) {
        KRN_TraceF("WARNING: KSF_CfgSaveFile: %s could not be loaded and is left unchanged\n", path);
        return -1;
    }
    if (save_atomic(path) != 1) return -1;
    _g_cfg.changed = 0;
    return 1;
}

int KSF_CfgClose(void)
{
    Guard g;
    if (_g_cfg.dictionary == nullptr) return -2;
    ini_free(_g_cfg.dictionary);
    _g_cfg.dictionary = nullptr;
    free_retired();
    if (_g_cfg.changed) KRN_Trace("WARNING: KSF_CfgClose: changes to ini file not saved\n");
    _g_cfg.changed = 0;
    return 1;
}

const char* KSF_CfgGetString(const char* key)
{
    Guard g;
    if (_g_cfg.dictionary == nullptr || key == nullptr) return nullptr;
    return ini_get_string(_g_cfg.dictionary, key, nullptr);
}

char* KSF_CfgGetStringCopy(const char* key, char* buf, uint32_t size)
{
    Guard g;
    if (_g_cfg.dictionary == nullptr || key == nullptr) return nullptr;
    return copy_out(ini_get_string(_g_cfg.dictionary, key, nullptr), buf, size);
}

int KSF_CfgStringIsEmpty(const char* key)
{
    Guard g;
    if (_g_cfg.dictionary == nullptr) return 0;
    const char* v = ini_get_string(_g_cfg.dictionary, key, nullptr);
    return v == nullptr || v[0] == '\0' ? 1 : 0;
}

const char* KSF_CfgGetComment(const char* key)
{
    Guard g;
    if (_g_cfg.dictionary == nullptr || key == nullptr) return nullptr;
    return ini_get_comment(_g_cfg.dictionary, key, nullptr);
}

char* KSF_CfgGetCommentCopy(const char* key, char* buf, uint32_t size)
{
    Guard g;
    if (_g_cfg.dictionary == nullptr || key == nullptr) return nullptr;
    return copy_out(ini_get_comment(_g_cfg.dictionary, key, nullptr), buf, size);
}

namespace {

// A numeric key read with reader: 1 taken, 0 absent (no entry, no value or
// the store closed), -1 refused (no number of the kind, or outside what
// the key takes: *takes then says what it takes).
template <typename T>
int read_number(const char* key, T* out, int (*reader)(const char*, T*), const char** takes = nullptr)
{
    Guard g;
    if (_g_cfg.dictionary == nullptr || key == nullptr) return 0;
    const char* v = ini_get_string(_g_cfg.dictionary, key, nullptr);
    if (v == nullptr) return 0;
    T n;
    if (!reader(v, &n) || !KSF_CfgKeyTakes(key, double(n), takes)) return -1;
    *out = n;
    return 1;
}

}  // namespace

int KSF_CfgReadInt32(const char* key, int32_t* out)
{
    return read_number(key, out, ini_read_int32);
}

int KSF_CfgReadUnsignedInt32(const char* key, uint32_t* out)
{
    return read_number(key, out, ini_read_uint32);
}

int KSF_CfgReadDouble(const char* key, double* out)
{
    return read_number(key, out, ini_read_double);
}

void KSF_CfgLogRefusedValue(const char* key, const char* value, const char* takes, const char* used)
{
    // A long value is cut and a line break shown as "?", so the entry
    // stays one whole line.
    const size_t kShown = 120;
    char text[kShown + 4] = "";
    size_t n = value != nullptr ? strnlen(value, kShown + 1) : 0;
    for (size_t i = 0; i < n && i < kShown; i++)
        text[i] = value[i] == '\r' || value[i] == '\n' ? '?' : value[i];
    strcpy(text + (n > kShown ? kShown : n), n > kShown ? "..." : "");
    KSF_LogMsgF("WARNING: %s=%s refused (%s): %s used\n", key ? key : "", text, takes, used);
}

void KSF_CfgLogRefused(const char* key, const char* takes, const char* used)
{
    char text[128 + 1] = "";
    {
        Guard g;
        const char* v = ini_get_string(_g_cfg.dictionary, key, nullptr);
        if (v != nullptr) {
            // Enough to show what the line shows, and that it goes on.
            size_t n = strnlen(v, sizeof text - 1);
            memcpy(text, v, n);
            text[n] = '\0';
        }
    }
    KSF_CfgLogRefusedValue(key, text, takes, used);
}

namespace {

// A getter: the value taken, else the default. A refused value is said and
// falls back to what a missing key gets in the file, the key's default
// there (when it has one the key takes), else the caller's default.
template <typename T>
T get_number(const char* key, T def, int (*reader)(const char*, T*), const char* takes, const char* fmt)
{
    T v = def;
    const char* range = nullptr;
    if (read_number(key, &v, reader, &range) < 0) {
        v = def;
        char text[64];
        T d;
        if (KSF_CfgDefaultCopy(key, text, sizeof text) && reader(text, &d) && KSF_CfgKeyTakes(key, double(d), nullptr))
            v = d;
        char used[32];
        snprintf(used, sizeof used, fmt, v);
        KSF_CfgLogRefused(key, range != nullptr ? range : takes, used);
    }
    return v;
}

}  // namespace

int32_t KSF_CfgGetInt32(const char* key, int32_t def)
{
    return get_number(key, def, ini_read_int32, KSF_CFG_TAKES_INTEGER, "%" PRId32);
}

uint32_t KSF_CfgGetUnsignedInt32(const char* key, uint32_t def)
{
    return get_number(key, def, ini_read_uint32, KSF_CFG_TAKES_INTEGER, "%" PRIu32);
}

double KSF_CfgGetDouble(const char* key, double def)
{
    return get_number(key, def, ini_read_double, KSF_CFG_TAKES_DECIMAL, "%g");
}

int KSF_CfgReadBoolean(const char* key, int16_t* out)
{
    return read_number(key, out, ini_read_onoff);
}

int16_t KSF_CfgGetBoolean(const char* key, int16_t def)
{
    int16_t v = def;
    if (KSF_CfgReadBoolean(key, &v) < 0) {
        v = def;
        char text[64];
        int16_t d;
        if (KSF_CfgDefaultCopy(key, text, sizeof text) && ini_read_onoff(text, &d)) v = d;
        KSF_CfgLogRefused(key, KSF_CFG_TAKES_ONOFF, v ? "1" : "0");
    }
    return v;
}

int KSF_CfgFindKey(const char* key)
{
    Guard g;
    if (_g_cfg.dictionary == nullptr) return -1;
    return ini_find_entry(_g_cfg.dictionary, key);
}

int KSF_CfgSetString(const char* key, const char* value)
{
    return set_common(key, value);
}

int KSF_CfgSetComment(const char* key, const char* comment)
{
    Guard g;
    if (_g_cfg.dictionary == nullptr) return -1;
    _g_cfg.changed = 1;
    int slot = slot_of(key);
    if (slot < 0) return -1;
    if (strchr(comment != nullptr ? comment : "", '\r') != nullptr || !ini_can_write_comment(comment)) return -1;
    char* old = _g_cfg.dictionary->comments[slot];
    _g_cfg.dictionary->comments[slot] = nullptr;
    int r = ini_set_comment(_g_cfg.dictionary, key, comment);
    if (r != 0) {
        _g_cfg.dictionary->comments[slot] = old;
    } else {
        retire(old);
    }
    return r;
}

int KSF_CfgSetInt32(const char* key, int32_t value)
{
    Guard g;
    snprintf(_g_cfg.number, sizeof _g_cfg.number, "%" PRId32, value);
    return set_common(key, _g_cfg.number);
}

int KSF_CfgSetUnsignedInt32(const char* key, uint32_t value)
{
    Guard g;
    snprintf(_g_cfg.number, sizeof _g_cfg.number, "%" PRIu32, value);
    return set_common(key, _g_cfg.number);
}

int KSF_CfgSetDouble(const char* key, double value)
{
    Guard g;
    int n = snprintf(_g_cfg.number, sizeof _g_cfg.number, "%f", value);
    // Too long for six decimals: the shortest exact form fits.
    if (n < 0 || size_t(n) >= sizeof _g_cfg.number) {
        snprintf(_g_cfg.number, sizeof _g_cfg.number, "%.17g", value);
    }
    return set_common(key, _g_cfg.number);
}

int KSF_CfgSetBoolean(const char* key, int32_t value)
{
    Guard g;
    snprintf(_g_cfg.number, sizeof _g_cfg.number, "%d", int(int16_t(value)));
    return set_common(key, _g_cfg.number);
}

const char* KSF_CfgMakeStringI(const char* fmt, int32_t value)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(s_makeI, sizeof s_makeI, fmt, value);
#pragma GCC diagnostic pop
    return s_makeI;
}

const char* KSF_CfgMakeStringF(const char* fmt, double value)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(s_makeF, sizeof s_makeF, fmt, value);
#pragma GCC diagnostic pop
    return s_makeF;
}

int KSF_CfgFindAndAdd(const char* comment, const char* key, const char* value)
{
    if (KSF_CfgFindKey(key) != 0) return 0;
    KSF_CfgSetString(key, value);
    KSF_CfgSetComment(key, comment);
    return 1;
}
