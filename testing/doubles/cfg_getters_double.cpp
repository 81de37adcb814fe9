/*
 * Keeps configuration keys and values in one in-memory map and answers typed lookups from it.
 * Tests fill the map through the cfg_double functions, and the numeric getters convert the stored
 * text anew on each call. One mutex guards the map; the public functions take it, find() does not.
 */
#include "cfg_getters_double.h"
#include "krn_upcalls.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <strings.h>

namespace {

struct NoCase {
    bool operator()(const std::string &a, const std::string &b) const
    {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

// hasValue keeps a key stored without a value apart from one holding an empty text.
struct Entry {
    bool hasValue;
    std::string value;
};

std::mutex g_mutex;
std::map<std::string, Entry, NoCase> &table()
{
    static std::map<std::string, Entry, NoCase> t;
    return t;
}

// The caller must hold g_mutex, and keep it while using the result, since another thread could
// change or erase the entry.
const Entry *find(const char *key)
{
    if (!key)
        return nullptr;
    auto it = table().find(key);
    return it == table().end() ? nullptr : &it->second;
}

} // namespace

void cfg_double_set(const char *key, const char *value)
{
    std::lock_guard<std::mutex> l(g_mutex);
    table()[key] = Entry{value != nullptr, value ? value : ""};
}

void cfg_double_erase(const char *key)
{
    std::lock_guard<std::mutex> l(g_mutex);
    table().erase(key);
}

void cfg_double_clear(void)
{
    std::lock_guard<std::mutex> l(g_mutex);
    table().clear();
}

const char *KSF_CfgGetString(const char *key)
{
    std::lock_guard<std::mutex> l(g_mutex);
    const Entry *e = find(key);
    // The pointer leads into the table, so it holds only until the key is set again or removed.
    return (e && e->hasValue) ? e->value.c_str() : nullptr;
}

char *KSF_CfgGetStringCopy(const char *key, char *buf, uint32_t size)
{
    std::lock_guard<std::mutex> l(g_mutex);
    const Entry *e = find(key);
    // The terminator needs room too: a four-character value is refused with size 4 and copied with
    // size 5.
    if (!e || !e->hasValue || !buf || e->value.size() >= size)
        return nullptr;
    memcpy(buf, e->value.c_str(), e->value.size() + 1);
    return buf;
}

int KSF_CfgStringIsEmpty(const char *key)
{
    std::lock_guard<std::mutex> l(g_mutex);
    const Entry *e = find(key);
    return (!e || !e->hasValue || e->value.empty()) ? 1 : 0;
}

int32_t KSF_CfgGetInt32(const char *key, int32_t def)
{
    std::lock_guard<std::mutex> l(g_mutex);
    const Entry *e = find(key);
    if (!e || !e->hasValue)
        return def;
    errno = 0;
    // Base 0 reads "0x10" as 16 and "010" as 8. Text with no number gives 0, not def.
    long long v = strtoll(e->value.c_str(), nullptr, 0);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return (int32_t)v;
}

uint32_t KSF_CfgGetUnsignedInt32(const char *key, uint32_t def)
{
    std::lock_guard<std::mutex> l(g_mutex);
    const Entry *e = find(key);
    if (!e || !e->hasValue)
        return def;
    const char *s = e->value.c_str();
    while (*s == ' ' || *s == '\t')
        ++s;
    // strtoull would wrap "-1" to a huge value that then saturates to UINT32_MAX, so a minus sign
    // gives 0 here.
    if (*s == '-')
        return 0;
    unsigned long long v = strtoull(s, nullptr, 0);
    return v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
}

double KSF_CfgGetDouble(const char *key, double def)
{
    std::lock_guard<std::mutex> l(g_mutex);
    const Entry *e = find(key);
    if (!e || !e->hasValue)
        return def;
    return strtod(e->value.c_str(), nullptr);
}

int16_t KSF_CfgGetBoolean(const char *key, int16_t def)
{
    std::lock_guard<std::mutex> l(g_mutex);
    const Entry *e = find(key);
    if (!e || !e->hasValue || e->value.empty())
        return def;
    // Only the first character decides: "true" gives 1, while "on" gives def.
    switch (e->value[0]) {
    case 'y': case 'Y': case '1': case 't': case 'T':
        return 1;
    case 'n': case 'N': case '0': case 'f': case 'F':
        return 0;
    default:
        return def;
    }
}

int KSF_CfgFindKey(const char *key)
{
    std::lock_guard<std::mutex> l(g_mutex);
    return find(key) ? 1 : 0;
}
