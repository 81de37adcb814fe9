// Log-in check, password hashing, file, time and log functions.
#include <crypt.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>
#include <utime.h>

#include "logtext.h"
#include "regfile.h"
#include "vlib.h"

// Copy of a text to log (len bytes, zero bytes too) on the Lua stack,
// escaped for one whole log line (log_escape).
static const char* log_safe(lua_State* L, const char* s, size_t len)
{
    size_t n = log_escape(s, len, nullptr, 0);
    if (n == (size_t)-1)
        luaL_error(L, "not enough memory");
    char* buf = (char*)lua_newuserdata(L, n + 1);
    log_escape(s, len, buf, n + 1);
    lua_pushlstring(L, buf, n);
    lua_remove(L, -2);
    return lua_tostring(L, -1);
}

// The string argument at idx escaped with log_safe, whole; "" for idx 0.
static const char* log_arg(lua_State* L, int idx)
{
    size_t len = 0;
    const char* s = idx ? lua_tolstring(L, idx, &len) : "";
    return log_safe(L, s, len);
}

// One log-in message of the string arguments at a and b (0: none).
static void vlib_syslog(lua_State* L, const char* fmt, int a, int b)
{
    int top = lua_gettop(L);
    const char* ta = log_arg(L, a);
    const char* tb = log_arg(L, b);
    openlog("httpd", LOG_PID | LOG_PERROR, LOG_USER);
    syslog(LOG_INFO, fmt, ta, tb);
    closelog();
    lua_settop(L, top);
}

static int push_errno(lua_State* L, int err)
{
    lua_pushnil(L);
    lua_pushstring(L, strerror(err));
    return 2;
}

// A string argument, or null when it holds a zero byte (a path, name or
// key cut there would name something else).
static const char* whole_arg(lua_State* L, int idx)
{
    size_t len;
    const char* s = luaL_checklstring(L, idx, &len);
    return memchr(s, '\0', len) ? nullptr : s;
}

// Compares in time independent of where the texts differ.
static int same_hash(const char* a, const char* b)
{
    size_t la = strlen(a), lb = strlen(b);
    unsigned char diff = (unsigned char)(la != lb);
    size_t n = la < lb ? la : lb;
    for (size_t i = 0; i < n; i++)
        diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

// crypt's answer, or none when it failed (no result or a failure token,
// which begins with "*").
static const char* crypt_result(const char* key, const char* salt)
{
    const char* h = crypt(key, salt);
    if (!h || h[0] == '*' || h[0] == '\0')
        return nullptr;
    return h;
}

int vlib_auth(lua_State* L)
{
    const char* user = whole_arg(L, 1);
    const char* password = whole_arg(L, 2);
    luaL_checkstring(L, 3);   // the client's address: only logged

    // A name holding a zero byte names no user; such a password is no one's.
    struct passwd* pw = user ? getpwnam(user) : nullptr;
    if (!pw || !pw->pw_passwd) {
        vlib_syslog(L, "Login attempt for nonexistent user from %s", 3, 0);
        lua_pushnil(L);
        lua_pushstring(L, "nonexistent user");
        return 2;
    }
    if (pw->pw_passwd[0] == '!' || pw->pw_passwd[0] == '*') {
        vlib_syslog(L, "Login attempt for disabled user from %s", 3, 0);
        lua_pushnil(L);
        lua_pushstring(L, "disabled user");
        return 2;
    }
    // getpwnam and crypt share no storage, but crypt's result is overwritten
    // by the next call: compare at once.
    lua_Integer uid = (lua_Integer)pw->pw_uid;
    const char* h = password ? crypt_result(password, pw->pw_passwd) : pw->pw_passwd;
    if (!h) {
        lua_pushnil(L);
        lua_pushstring(L, "crypt error");
        return 2;
    }
    if (password && pw->pw_passwd[0] != '\0' && same_hash(h, pw->pw_passwd)) {
        vlib_syslog(L, "Password auth succeeded for '%s' from %s", 1, 3);
        lua_pushboolean(L, 1);
        lua_pushinteger(L, uid);
        return 2;
    }
    vlib_syslog(L, "Bad password attempt for '%s' from %s", 1, 3);
    lua_pushnil(L);
    lua_pushstring(L, "bad password");
    return 2;
}

int vlib_crypt(lua_State* L)
{
    const char* key = whole_arg(L, 1);
    size_t salt_len;
    luaL_checklstring(L, 2, &salt_len);
    if (salt_len < 2)
        return luaL_error(L, "invalid salt param value");
    const char* salt = whole_arg(L, 2);
    if (!key || !salt)
        return push_errno(L, EINVAL);
    const char* h = crypt_result(key, salt);
    if (!h)
        lua_pushnil(L);
    else
        lua_pushstring(L, h);
    return 1;
}

int vlib_dir(lua_State* L)
{
    const char* path = whole_arg(L, 1);
    if (!path)
        return push_errno(L, EINVAL);
    DIR* d = opendir(path);
    if (!d)
        return push_errno(L, errno);
    lua_newtable(L);
    int i = 0;
    struct dirent* e;
    while ((e = readdir(d)) != nullptr) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        lua_pushstring(L, e->d_name);
        lua_rawseti(L, -2, ++i);
    }
    closedir(d);
    return 1;
}

int vlib_file_exists(lua_State* L)
{
    const char* path = whole_arg(L, 1);
    if (!path)
        return push_errno(L, EINVAL);
    lua_pushboolean(L, access(path, F_OK) == 0);
    return 1;
}

int vlib_file_perms(lua_State* L)
{
    const char* path = whole_arg(L, 1);
    if (!path)
        return push_errno(L, EINVAL);
    struct stat st;
    if (stat(path, &st) != 0)
        return push_errno(L, errno);
    char text[8];
    snprintf(text, sizeof text, "%o", (unsigned)(st.st_mode & 0777));
    lua_pushstring(L, text);
    return 1;
}

int vlib_file_mtime(lua_State* L)
{
    const char* path = whole_arg(L, 1);
    if (!path)
        return push_errno(L, EINVAL);
    struct stat st;
    if (stat(path, &st) != 0)
        return push_errno(L, errno);
    lua_pushnumber(L, (lua_Number)st.st_mtime);
    return 1;
}

int vlib_file_size(lua_State* L)
{
    const char* path = whole_arg(L, 1);
    if (!path)
        return push_errno(L, EINVAL);
    struct stat st;
    if (stat(path, &st) != 0)
        return push_errno(L, errno);
    lua_pushnumber(L, (lua_Number)st.st_size);
    return 1;
}

int vlib_log(lua_State* L)
{
    luaL_checkstring(L, 1);
    const char* msg = log_arg(L, 1);
    openlog("vlib", LOG_PID | LOG_PERROR, LOG_USER);
    syslog(LOG_INFO, "%s", msg);
    closelog();
    return 0;
}

int vlib_microtime(lua_State* L)
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return luaL_error(L, "gettimeofday error: %d", errno);
    lua_pushnumber(L, (lua_Number)tv.tv_sec * 1000000.0 + (lua_Number)tv.tv_usec);
    return 1;
}

// A Lua number as a time, cut to an integer and kept inside 32 bits.
static time_t time_arg(lua_Number n)
{
    if (n != n)
        return 0;
    n = trunc(n);
    if (n > 2147483647.0)
        return (time_t)2147483647;
    if (n < -2147483648.0)
        return (time_t)-2147483647 - 1;
    return (time_t)n;
}

int vlib_utime(lua_State* L)
{
    const char* path = whole_arg(L, 1);
    if (!path)
        return push_errno(L, EINVAL);
    int rc;
    if (lua_gettop(L) == 1) {
        rc = utime(path, nullptr);
    } else {
        struct utimbuf t;
        t.actime = time_arg(luaL_optnumber(L, 2, 0));
        t.modtime = lua_isnoneornil(L, 3) ? t.actime : time_arg(luaL_checknumber(L, 3));
        rc = utime(path, &t);
    }
    if (rc != 0)
        return push_errno(L, errno);
    lua_pushboolean(L, 1);
    return 1;
}

int vlib_sleep(lua_State* L)
{
    lua_Integer s = luaL_checkinteger(L, 1);
    // A negative count would become an endless sleep.
    unsigned int n = s <= 0 ? 0u : s > 0x7fffffff ? 0x7fffffffu : (unsigned int)s;
    lua_pushinteger(L, (lua_Integer)sleep(n));
    return 1;
}

int vlib_writefile(lua_State* L)
{
    const char* path = whole_arg(L, 1);
    const char* data = luaL_checkstring(L, 2);
    size_t len = strlen(data);
    int fd = path ? open_regular(path, O_WRONLY) : -1;
    int err = !path ? EINVAL : fd < 0 ? errno : 0;
    if (fd >= 0) {
        size_t done = 0;
        while (done < len) {
            ssize_t w = write(fd, data + done, len - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0) {
                err = errno;
                break;
            }
            if (w == 0) {   // nothing more goes in: a short write is a failure
                err = EIO;
                break;
            }
            done += (size_t)w;
        }
        if (close(fd) != 0 && err == 0)
            err = errno;
    }
    if (err != 0) {
        lua_pushnil(L);
        lua_pushstring(L, strerror(err));
        lua_pushinteger(L, err);
        return 3;
    }
    lua_pushboolean(L, 1);
    return 1;
}
