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
#include "logtext.h"
#include "regfile.h"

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

// A path whose file failed to load. The path stays protected while it names
// a file the store has not loaded since (the broken one, or another put in
// its place, whatever folder the path leads to now); with nothing there a
// save may make it anew. A regular file that failed, known by its device
// and inode and held open (never read) so that no later file can have them
// while it is held, stays protected under every name it has until it has
// none or a load of it succeeds. Anything else there (a named pipe, a
// device, a folder) is never opened: it is known at the path only.
struct KSF_CFG_PROTECTED {
    char path[PATH_MAX];      // canonical (see canonical()); "" once free
    char given[PATH_MAX];     // the path as the load was given it
    int knewFile;             // something was there: dev and ino are its
    int atPath;               // dev, ino and kind still tell that thing at the path
    mode_t kind;              // its S_IFMT
    int hasFile;              // a regular file, protected by dev and ino everywhere
    int fd;                   // that file held; -1 when none or no longer it
    dev_t dev;
    ino_t ino;
    struct timespec mtime;    // as it failed to load: a later edit is told
    off_t size;
};

KSF_CFG_PROTECTED* s_prot = nullptr;
size_t s_protCount = 0;
size_t s_protCap = 0;

// The last failure of a save said, and the path it was said for; "" when
// none was said or the next save there worked.
char s_saveFailed[KSF_LOG_LINE_MAX + 1];
char s_saveFailedPath[PATH_MAX];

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

// path with its folder resolved ("./a/../Kavex.ini" and a link to the
// folder give the same text); the last name is kept as it is, a link or not.
// The path as given when its folder cannot be resolved.
void canonical(const char* path, char* out)
{
    snprintf(out, PATH_MAX, "%s", path);
    const char* slash = strrchr(path, '/');
    const char* base = slash != nullptr ? slash + 1 : path;
    if (base[0] == '\0' || strcmp(base, ".") == 0 || strcmp(base, "..") == 0) return;
    char dir[PATH_MAX];
    if (slash == nullptr) {
        snprintf(dir, sizeof dir, ".");
    } else if (slash == path) {
        snprintf(dir, sizeof dir, "/");
    } else if (size_t(slash - path) < sizeof dir) {
        memcpy(dir, path, size_t(slash - path));
        dir[slash - path] = '\0';
    } else {
        return;
    }
    char real[PATH_MAX];
    if (realpath(dir, real) == nullptr) return;
    if (snprintf(out, PATH_MAX, "%s%s%s", real, strcmp(real, "/") == 0 ? "" : "/", base) >= PATH_MAX)
        snprintf(out, PATH_MAX, "%s", path);
}

// The file a save replaces: the one a symbolic link at path names (the
// link stays), else path itself. False when the name is too long.
bool save_target(const char* path, char* target)
{
    struct stat lst;
    if (lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode) && realpath(path, target) != nullptr) return true;
    if (strlen(path) >= PATH_MAX) return false;
    memcpy(target, path, strlen(path) + 1);
    return true;
}

bool same_file(const KSF_CFG_PROTECTED& p, const struct stat& st)
{
    return p.hasFile && p.dev == st.st_dev && p.ino == st.st_ino;
}

// Whether st is the thing that failed at p's path (a thing put in its
// place often gets its inode number, but not its kind).
bool is_there(const KSF_CFG_PROTECTED& p, const struct stat& st)
{
    return p.atPath && p.dev == st.st_dev && p.ino == st.st_ino && p.kind == (st.st_mode & S_IFMT);
}

void drop_file(KSF_CFG_PROTECTED& p)
{
    if (p.fd >= 0) close(p.fd);
    p.fd = -1;
    p.hasFile = 0;
    p.atPath = 0;
}

void free_path(KSF_CFG_PROTECTED& p)
{
    p.path[0] = '\0';
    p.given[0] = '\0';
}

// Whether p protects the path given (canonical name, or target, the file a
// save there replaces).
bool names(const KSF_CFG_PROTECTED& p, const char* given, const char* name, const char* target)
{
    if (p.path[0] == '\0') return false;
    return strcmp(p.given, given) == 0 || strcmp(p.path, name) == 0 || strcmp(p.path, target) == 0;
}

// Checks each held descriptor: a file that has no name left is let go; a
// descriptor that no longer is the file held (its number was closed and
// used again) is never closed by the store, and its file stays protected
// by device and inode. Frees the entries that protect nothing.
void prune()
{
    size_t kept = 0;
    for (size_t i = 0; i < s_protCount; i++) {
        KSF_CFG_PROTECTED& p = s_prot[i];
        struct stat st;
        if (p.hasFile && p.fd >= 0) {
            if (fstat(p.fd, &st) != 0 || !same_file(p, st)) {
                p.fd = -1;
            } else if (st.st_nlink == 0) {
                drop_file(p);
            }
        }
        if (p.hasFile || p.path[0] != '\0') s_prot[kept++] = p;
    }
    s_protCount = kept;
}

KSF_CFG_PROTECTED* add_protection(void)
{
    if (s_protCount == s_protCap) {
        size_t cap = s_protCap == 0 ? 4 : s_protCap * 2;
        KSF_CFG_PROTECTED* n = static_cast<KSF_CFG_PROTECTED*>(realloc(s_prot, cap * sizeof *n));
        if (n == nullptr) return nullptr;
        s_prot = n;
        s_protCap = cap;
    }
    KSF_CFG_PROTECTED* p = &s_prot[s_protCount++];
    memset(p, 0, sizeof *p);
    p->fd = -1;
    return p;
}

// Protects the path given (name its canonical form) and what was there:
// the regular file of fd, held (-1 when none was opened), else the thing
// seen there (null when nothing could be seen). Takes fd.
void protect_one(const char* given, const char* name, int fd, const struct stat* seen)
{
    struct stat st;
    bool held = fd >= 0 && fstat(fd, &st) == 0;
    if (!held && seen != nullptr) st = *seen;
    bool known = held || seen != nullptr;
    for (size_t i = 0; i < s_protCount; i++) {
        KSF_CFG_PROTECTED& p = s_prot[i];
        if (!names(p, given, name, name)) continue;
        if (known && is_there(p, st) && strcmp(p.path, name) == 0 &&
            strcmp(p.given, given) == 0) {
            // The same thing failed again, as it is now.
            p.mtime = st.st_mtim;
            p.size = st.st_size;
            if (fd >= 0) close(fd);
            return;
        }
        // One entry per path: an older file keeps only its own protection.
        free_path(p);
    }
    KSF_CFG_PROTECTED* p = add_protection();
    if (p == nullptr) {
        // Memory is short: nothing here may be written.
        if (fd >= 0) close(fd);
        return;
    }
    snprintf(p->path, sizeof p->path, "%s", name);
    snprintf(p->given, sizeof p->given, "%s", given);
    if (known) {
        p->knewFile = 1;
        p->atPath = 1;
        p->dev = st.st_dev;
        p->ino = st.st_ino;
        p->kind = st.st_mode & S_IFMT;
        p->mtime = st.st_mtim;
        p->size = st.st_size;
    }
    if (held) {
        p->hasFile = 1;
        p->fd = fd;
    } else if (fd >= 0) {
        close(fd);
    }
}

// After a failed load of path, whose regular file was fd and what was
// there seen: the path, the file a link there names, and the file itself.
void protect(const char* path, int fd, const struct stat* seen)
{
    char name[PATH_MAX], target[PATH_MAX];
    canonical(path, name);
    bool linked = save_target(path, target) && strcmp(target, path) != 0;
    int second = linked && fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    protect_one(path, name, fd, seen);
    if (linked && strcmp(target, name) != 0) protect_one(target, target, second, seen);
    else if (second >= 0) close(second);
}

bool is_file(const char* path, const struct stat& file)
{
    struct stat st;
    return path[0] != '\0' && stat(path, &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino;
}

// After a load of path that succeeded, file being what it read: the store
// knows that file now, under every name.
void unprotect_loaded(const char* path, const struct stat* file)
{
    prune();
    char name[PATH_MAX], target[PATH_MAX];
    canonical(path, name);
    if (!save_target(path, target)) target[0] = '\0';
    for (size_t i = 0; i < s_protCount; i++) {
        KSF_CFG_PROTECTED& p = s_prot[i];
        if (names(p, path, name, target) ||
            (file != nullptr && (is_file(p.path, *file) || is_file(p.given, *file))))
            free_path(p);
        if (file != nullptr && same_file(p, *file)) drop_file(p);
    }
    prune();
}

// After a save made path anew.
void unprotect_saved(const char* path, const char* target)
{
    char name[PATH_MAX];
    canonical(path, name);
    for (size_t i = 0; i < s_protCount; i++) {
        KSF_CFG_PROTECTED& p = s_prot[i];
        if (names(p, path, name, target)) free_path(p);
    }
    prune();
}

enum ProtectedBy { PROT_NONE, PROT_BROKEN, PROT_CHANGED, PROT_REPLACED };

// Whether a save to path (replacing target) is refused: the file that
// failed to load, as it was (BROKEN) or edited since (CHANGED), or another
// file at a protected path (REPLACED). What path names now decides.
ProtectedBy protected_by(const char* path, const char* target)
{
    if (path == nullptr) return PROT_NONE;
    prune();
    struct stat st;
    bool there = stat(path, &st) == 0;
    if (there) {
        for (size_t i = 0; i < s_protCount; i++) {
            const KSF_CFG_PROTECTED& p = s_prot[i];
            if (!same_file(p, st)) continue;
            bool edited = st.st_size != p.size || st.st_mtim.tv_sec != p.mtime.tv_sec ||
                          st.st_mtim.tv_nsec != p.mtime.tv_nsec;
            return edited ? PROT_CHANGED : PROT_BROKEN;
        }
    }
    char name[PATH_MAX];
    canonical(path, name);
    struct stat lst;
    if (lstat(path, &lst) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return PROT_NONE;  // nothing there: it may be made anew
    for (size_t i = 0; i < s_protCount; i++) {
        const KSF_CFG_PROTECTED& p = s_prot[i];
        if (!names(p, path, name, target)) continue;
        // The thing that failed, still there (one the store never opens).
        if (there && is_there(p, st)) return PROT_BROKEN;
        return p.knewFile ? PROT_REPLACED : PROT_BROKEN;
    }
    return PROT_NONE;
}

// Whether what is at target may be replaced by a save: nothing, or a
// regular file. *absent: nothing there.
bool replaceable(const char* target, bool* absent)
{
    struct stat lst;
    if (lstat(target, &lst) == 0) {
        *absent = false;
        return S_ISREG(lst.st_mode);
    }
    *absent = errno == ENOENT;
    return true;
}

// Puts tmp in target's place: over the regular file there, or, when
// nothing was there, only if nothing has been put there meanwhile (a hard
// link fails where a name exists; a file system without hard links gets
// the plain rename).
int move_into_place(const char* tmp, const char* target, bool absent)
{
    if (absent) {
        if (link(tmp, target) == 0) {
            unlink(tmp);
            return 0;
        }
        if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return -1;
    }
    return rename(tmp, target);
}

// Room for a path shown in a save's line.
#define SHOWN_PATH (100 + LOG_SHOWN_EXTRA)

// A path for a save's line: escaped, and said to be cut beyond show
// bytes, so that the whole line fits the application log's line.
const char* shown_path(const char* path, size_t show, char* out)
{
    return log_shown(path, strlen(path), 0, show, out);
}

// The line of a save that failed for err.
int save_failed(char* why, size_t whySize, const char* path, int err)
{
    char p[SHOWN_PATH];
    snprintf(why, whySize, "ERROR: KSF_CfgSaveFile: cannot save %s: %s\n", shown_path(path, 100, p), strerror(err));
    return -1;
}

// The line of a save refused for what is at what (path or its temporary
// file), which is not a regular file.
int save_refused(char* why, size_t whySize, const char* path, const char* what)
{
    char p[SHOWN_PATH], w[SHOWN_PATH];
    if (strcmp(what, path) == 0) {
        snprintf(why, whySize, "WARNING: KSF_CfgSaveFile: %s left as it was: it is %s, not a regular file\n",
                 shown_path(path, 100, p), file_kind_name(path));
    } else {
        char kind[96];
        file_kind_text(what, kind, sizeof kind);
        snprintf(why, whySize, "WARNING: KSF_CfgSaveFile: %s left as it was: %s is %s, not a regular file\n",
                 shown_path(path, 45, p), shown_path(what, 45, w), kind);
    }
    return -1;
}

// The temporary file tmp, made exclusively and never through a link: a
// regular file left there by an earlier save is made anew, anything else
// there is left alone (*why says what it is). The descriptor, or -1.
int create_tmp(const char* path, const char* tmp, char* why, size_t whySize)
{
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    int fd = open(tmp, flags, 0666);
    if (fd < 0 && errno == EEXIST) {
        struct stat lst;
        if (lstat(tmp, &lst) == 0 && !S_ISREG(lst.st_mode)) return save_refused(why, whySize, path, tmp);
        unlink(tmp);
        fd = open(tmp, flags, 0666);
    }
    if (fd < 0) save_failed(why, whySize, path, errno);
    return fd;
}

// Writes the dictionary to a temporary file beside target and renames it
// over target, so a crash never leaves a half-written configuration. Only
// a regular file is replaced. On a failure *why is the application log's
// line, with the path and the reason.
int save_atomic(const char* path, const char* target, char* why, size_t whySize)
{
    why[0] = '\0';
    bool absent = false;
    if (!replaceable(target, &absent)) return save_refused(why, whySize, path, path);
    char tmp[PATH_MAX + 8];
    if (snprintf(tmp, sizeof tmp, "%s.tmp", target) >= int(sizeof tmp)) return save_failed(why, whySize, path, ENAMETOOLONG);
    int fd = create_tmp(path, tmp, why, whySize);
    if (fd < 0) return -1;
    struct stat st;
    if (!absent && stat(target, &st) == 0) fchmod(fd, st.st_mode & 07755);
    FILE* f = fdopen(fd, "wb");
    if (f == nullptr) {
        save_failed(why, whySize, path, errno);
        close(fd);
        unlink(tmp);
        return -1;
    }
    // A save that would leave an entry out (with its comment block) keeps
    // the file as it was.
    errno = 0;
    if (ini_write(_g_cfg.dictionary, f) != 0) {
        char p[SHOWN_PATH];
        snprintf(why, whySize, "WARNING: KSF_CfgSaveFile: %s left as it was: a value is over the line limit\n",
                 shown_path(path, 100, p));
        fclose(f);
        unlink(tmp);
        return -1;
    }
    // The first error decides the reason (a full file system: ENOSPC).
    int err = ferror(f) ? (errno != 0 ? errno : EIO) : 0;
    if (err == 0 && fflush(f) != 0) err = errno;
    if (err == 0 && fsync(fd) != 0) err = errno;
    if (fclose(f) != 0 && err == 0) err = errno;
    if (err != 0) {
        unlink(tmp);
        return save_failed(why, whySize, path, err);
    }
    // What is there now (put there while the file was written) decides.
    if (!replaceable(target, &absent)) {
        unlink(tmp);
        return save_refused(why, whySize, path, path);
    }
    if (move_into_place(tmp, target, absent) != 0) {
        err = errno;
        if (err == EEXIST) {
            char p[SHOWN_PATH];
            snprintf(why, whySize, "WARNING: KSF_CfgSaveFile: %s left as it was: %s was put there meanwhile\n",
                     shown_path(path, 100, p), file_kind_name(path));
        } else {
            save_failed(why, whySize, path, err);
        }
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
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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
    // What is about to be read, by which it is known afterwards: a regular
    // file held (never read through this descriptor; the open never waits
    // nor takes a terminal), anything else only seen.
    struct stat seen;
    bool saw = path != nullptr && stat(path, &seen) == 0;
    int fd = saw && S_ISREG(seen.st_mode) ? open_regular(path, O_RDONLY) : -1;
    _g_cfg.dictionary = ini_load(path);
    snprintf(s_loadError, sizeof s_loadError, "%s", ini_load_error());
    if (_g_cfg.dictionary == nullptr) {
        struct stat st;
        if (path != nullptr && lstat(path, &st) != 0 && errno == ENOENT) {
            // No file yet: the first start, which writes one.
            KRN_TraceF("INFO: KSF_CfgLoadFile: no file %s yet, starting from the defaults\n", path);
            if (fd >= 0) close(fd);
            return -1;
        }
        KRN_TraceF("ERROR: KSF_CfgLoadFile: cannot load file: %s\n", path != nullptr ? path : "");
        // The file is there but unusable: keep it as the user left it.
        if (path != nullptr) protect(path, fd, saw ? &seen : nullptr);
        else if (fd >= 0) close(fd);
        return -1;
    }
    struct stat st;
    bool known = fd >= 0 ? fstat(fd, &st) == 0 : saw;
    if (fd < 0 && saw) st = seen;
    if (fd >= 0) close(fd);
    unprotect_loaded(path, known ? &st : nullptr);
    return 1;
}

int KSF_CfgIsProtected(const char* path)
{
    Guard g;
    char target[PATH_MAX];
    if (path == nullptr || !save_target(path, target)) return 0;
    return protected_by(path, target) != PROT_NONE ? 1 : 0;
}

int KSF_CfgIsChanged(void)
{
    Guard g;
    return _g_cfg.dictionary != nullptr && _g_cfg.changed ? 1 : 0;
}

int KSF_CfgSaveFile(const char* path, int onlyIfChanged)
{
    // The line for the application log, written once the store is let go;
    // a failure to write said once while it goes on (traced afterwards),
    // and its end once.
    char why[KSF_LOG_LINE_MAX + 1] = "";
    char fail[KSF_LOG_LINE_MAX + 1] = "";
    char shownPath[SHOWN_PATH];
    bool repeated = false;
    int r = -1;
    {
        Guard g;
        if (_g_cfg.dictionary == nullptr || path == nullptr) return -1;
        if (onlyIfChanged && !_g_cfg.changed) return 0;
        char target[PATH_MAX];
        if (!save_target(path, target)) {
            save_failed(fail, sizeof fail, path, ENAMETOOLONG);
        } else {
            switch (protected_by(path, target)) {
            case PROT_NONE:
                r = save_atomic(path, target, fail, sizeof fail);
                if (r == 1) {
                    _g_cfg.changed = 0;
                    unprotect_saved(path, target);
                }
                break;
            case PROT_BROKEN:
                // Said at start, where the load failed.
                KRN_TraceF("WARNING: KSF_CfgSaveFile: %s could not be loaded and is left unchanged\n", path);
                break;
            case PROT_CHANGED:
                snprintf(why, sizeof why, "WARNING: KSF_CfgSaveFile: %s left unchanged: it was changed after it "
                         "failed to load and has not been loaded since\n", shown_path(path, 100, shownPath));
                break;
            case PROT_REPLACED:
                snprintf(why, sizeof why, "WARNING: KSF_CfgSaveFile: %s left unchanged: it was replaced after it "
                         "failed to load and has not been loaded since\n", shown_path(path, 100, shownPath));
                break;
            }
        }
        if (fail[0] != '\0') {
            repeated = strcmp(fail, s_saveFailed) == 0;
            snprintf(s_saveFailed, sizeof s_saveFailed, "%s", fail);
            snprintf(s_saveFailedPath, sizeof s_saveFailedPath, "%s", path);
        } else if (r == 1 && s_saveFailed[0] != '\0' && strcmp(s_saveFailedPath, path) == 0) {
            snprintf(why, sizeof why, "INFO: KSF_CfgSaveFile: %s saved again\n", shown_path(path, 100, shownPath));
            s_saveFailed[0] = '\0';
        }
    }
    if (repeated) KRN_Trace(fail);
    else if (fail[0] != '\0') KSF_LogMsg(fail);
    if (why[0] != '\0') KSF_LogMsg(why);
    return r;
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
    // Key and value through the log escaping, a long value cut with "...",
    // so the entry stays one whole line.
    const size_t kShown = 120, kKey = 200;
    char k[kKey * 4 + 1], text[kShown * 4 + 4];
    size_t n = value != nullptr ? strnlen(value, kShown + 1) : 0;
    log_escape(key != nullptr ? key : "", key != nullptr ? strnlen(key, kKey) : 0, k, sizeof k);
    log_escape(value != nullptr ? value : "", n > kShown ? kShown : n, text, sizeof text);
    if (n > kShown) strcat(text, "...");
    KSF_LogMsgF("WARNING: %s=%s refused (%s): %s used\n", k, text, takes, used);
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
        if (KSF_CfgKeyKind(key) != KSF_CFG_KIND_TEXT)
            KSF_CfgShowValue(key, double(v), used, sizeof used);
        else
            snprintf(used, sizeof used, fmt, v);
        const char* named = KSF_CfgKeyTakesText(key);
        KSF_CfgLogRefused(key, range != nullptr ? range : named != nullptr ? named : takes, used);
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

int KSF_CfgReadWord(const char* key, int32_t* out)
{
    char text[256];
    if (key == nullptr) return 0;
    if (KSF_CfgGetStringCopy(key, text, sizeof text) == nullptr) return KSF_CfgGetString(key) != nullptr ? -1 : 0;
    double v;
    if (KSF_CfgCheckValue(key, text, &v, nullptr) != 1 || KSF_CfgKeyKind(key) != KSF_CFG_KIND_WORD) return -1;
    *out = int32_t(v);
    return 1;
}

int32_t KSF_CfgGetWord(const char* key, int32_t def)
{
    int32_t v = def;
    if (KSF_CfgReadWord(key, &v) < 0) {
        // Refused: the key's default in the file, as every reading of it.
        double d;
        v = KSF_CfgReadUsed(key, &d) ? int32_t(d) : def;
        char used[32];
        KSF_CfgShowValue(key, double(v), used, sizeof used);
        KSF_CfgLogRefused(key, KSF_CfgKeyTakesText(key), used);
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
