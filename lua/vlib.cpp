// Module entry points, registration and the configuration store bindings.
#include "vlib.h"

#include <stdlib.h>
#include <string.h>

#include "b64.h"
#include "cfg.h"
#include "netlist.h"
#include "rootpath.h"

// Builds the module table and binds the configuration store, base64 and listing functions to Lua.
// Scripts hold a store as a bare pointer, so push_store records each one it hands out, handle_arg
// looks a handle up in that record before it is used, and cfg_close takes it out and frees it. The
// record is shared by the whole process, not kept per Lua state, and has no locking. Strings from
// scripts pass through whole_string where a zero byte would change their meaning.
static const luaL_Reg vlib_funcs[] = {
    {"cfg_parse_string", cfg_parse_string},
    {"cfg_open", cfg_open},
    {"cfg_close", cfg_close},
    {"cfg_get", cfg_get},
    {"cfg_get_bool", cfg_get_bool},
    {"cfg_set", cfg_set},
    {"cfg_save", cfg_save},
    {"auth", vlib_auth},
    {"crypt", vlib_crypt},
    {"dir", vlib_dir},
    {"file_exists", vlib_file_exists},
    {"file_mtime", vlib_file_mtime},
    {"file_perms", vlib_file_perms},
    {"file_size", vlib_file_size},
    {"log", vlib_log},
    {"microtime", vlib_microtime},
    {"touch", vlib_utime},
    {"sleep", vlib_sleep},
    {"writefile", vlib_writefile},
    {"b64_encode", vlib_b64_encode},
    {"b64_decode", vlib_b64_decode},
    {"send_brmacs", vlib_send_brmacs},
    {"send_ipscan", vlib_send_ipscan},
    {nullptr, nullptr},
};

// Expects the target table below nup upvalues on the stack; pops the upvalues and leaves the table
// on top.
void luaL_setfuncs(lua_State* L, const luaL_Reg* l, int nup)
{
    luaL_checkstack(L, nup + 1, "too many upvalues");
    for (; l->name; l++) {
        lua_pushstring(L, l->name);
        // The index stays the same because each push moves the next upvalue into that place. With
        // two upvalues, -3 is the first one, and after its copy is pushed -3 is the second.
        for (int i = 0; i < nup; i++)
            lua_pushvalue(L, -(nup + 1));
        lua_pushcclosure(L, l->func, nup);
        // Above the table lie nup upvalues, the name and the closure, so with two upvalues the
        // table is at -5.
        lua_settable(L, -(nup + 3));
    }
    lua_pop(L, nup);
}

// Expects the target table on top of the stack and leaves it there. Each closure gets its own
// count of nil upvalues, which its function can fill in later.
void register_funcs_upvalues(lua_State* L, const struct vlib_reg_upvalues* l)
{
    for (; l->name; l++) {
        luaL_checkstack(L, l->nup + 1, "too many upvalues");
        for (int i = 0; i < l->nup; i++)
            lua_pushnil(L);
        lua_pushcclosure(L, l->func, l->nup);
        lua_setfield(L, -2, l->name);
    }
}

int luaopen_vlib(lua_State* L)
{
    lua_newtable(L);
    luaL_setfuncs(L, vlib_funcs, 0);
    return 1;
}

// ---------------------------------------------------------------- store handles

// Stores handed out to scripts. A handle is a light userdata; one that is
// not in this list (closed, or never a store) reads as no store.
static cfg_entry** vlib_stores;
// The count never exceeds the capacity; both start at zero with no array allocated.
static size_t vlib_store_count, vlib_store_cap;

static int remember_store(cfg_entry* s)
{
    if (vlib_store_count == vlib_store_cap) {
        size_t cap = vlib_store_cap ? vlib_store_cap * 2 : 16;
        cfg_entry** grown = (cfg_entry**)realloc(vlib_stores, cap * sizeof *grown);
        // The old array is still valid when realloc fails, so the stores already listed stay
        // usable.
        if (!grown)
            return -1;
        vlib_stores = grown;
        vlib_store_cap = cap;
    }
    vlib_stores[vlib_store_count++] = s;
    return 0;
}

static cfg_entry* handle_arg(lua_State* L, int idx)
{
    // lua_touserdata would also give an address for a full userdata, so the type is checked first.
    if (!lua_islightuserdata(L, idx))
        return nullptr;
    cfg_entry* s = (cfg_entry*)lua_touserdata(L, idx);
    // Compares addresses only, so a foreign pointer is never followed.
    for (size_t i = 0; i < vlib_store_count; i++)
        if (vlib_stores[i] == s)
            return s;
    return nullptr;
}

static void forget_store(cfg_entry* s)
{
    for (size_t i = 0; i < vlib_store_count; i++)
        if (vlib_stores[i] == s) {
            // The last entry fills the gap, so order is not kept: forgetting A in A, B, C leaves
            // C, B. For the last entry itself this only lowers the count.
            vlib_stores[i] = vlib_stores[--vlib_store_count];
            return;
        }
}

// Takes over ownership of s. Returns the number of Lua results: the handle alone, or nil and the
// failure text.
static int push_store(lua_State* L, cfg_entry* s, const char* failure)
{
    if (!s) {
        lua_pushnil(L);
        lua_pushstring(L, failure);
        return 2;
    }
    if (remember_store(s) != 0) {
        // An unlisted store could never be closed by a script, so it is freed here.
        free_cfg(s);
        lua_pushnil(L);
        lua_pushstring(L, failure);
        return 2;
    }
    lua_pushlightuserdata(L, s);
    return 1;
}

// A string argument holding a zero byte would reach the store cut there:
// such a key names no entry, such a value, path or text is refused.
static const char* whole_string(lua_State* L, int idx)
{
    size_t len;
    // Raises a Lua error for anything but a string or number, so a null result from this function
    // means a zero byte and nothing else.
    const char* s = luaL_checklstring(L, idx, &len);
    return memchr(s, '\0', len) ? nullptr : s;
}

int cfg_parse_string(lua_State* L)
{
    const char* text = whole_string(L, 1);
    return push_store(L, text ? parse_string(text) : nullptr, "Could not parse cfg file\n");
}

int cfg_open(lua_State* L)
{
    const char* path = whole_string(L, 1);
    return push_store(L, path ? parse(path) : nullptr, "Could not open cfg file\n");
}

int cfg_close(lua_State* L)
{
    // Only a missing argument is an error; nil or an unknown handle is ignored.
    luaL_checkany(L, 1);
    cfg_entry* s = handle_arg(L, 1);
    if (s) {
        // Taken off the list before it is freed, so the list never holds a freed store.
        forget_store(s);
        free_cfg(s);
    }
    lua_pushnil(L);
    return 1;
}

int cfg_get(lua_State* L)
{
    luaL_checkany(L, 1);
    const char* key = whole_string(L, 2);
    // A number is converted to a string in its stack slot, so pushing slot 3 below also gives a
    // string.
    const char* def = luaL_checkstring(L, 3);
    const char* v = key ? get_value(handle_arg(L, 1), def, "%s", key) : def;
    if (v == def)
        lua_pushvalue(L, 3);   // the default whole, zero bytes and all
    else if (v)
        lua_pushstring(L, v);
    else
        lua_pushnil(L);
    return 1;
}

int cfg_get_bool(lua_State* L)
{
    luaL_checkany(L, 1);
    const char* key = whole_string(L, 2);
    int def = lua_toboolean(L, 3);
    lua_pushboolean(L, key ? get_bool(handle_arg(L, 1), def, "%s", key) : def);
    return 1;
}

int cfg_set(lua_State* L)
{
    luaL_checkany(L, 1);
    const char* key = whole_string(L, 2);
    const char* value = whole_string(L, 3);
    cfg_entry* s = handle_arg(L, 1);
    // The missing store is tested first: without one the result is 1, even when the key or value
    // holds a zero byte.
    lua_pushinteger(L, !s ? 1 : key && value ? update_value(s, value, "%s", key) : CFG_REFUSED);
    return 1;
}

int cfg_save(lua_State* L)
{
    luaL_checkany(L, 1);
    const char* path = whole_string(L, 2);
    cfg_entry* s = handle_arg(L, 1);
    // A bad handle leaves the file alone.
    lua_pushinteger(L, s && path ? save_cfg(s, path) : -1);
    return 1;
}

// ---------------------------------------------------------------- base64

int vlib_b64_encode(lua_State* L)
{
    size_t len;
    const char* data = luaL_checklstring(L, 1, &len);
    // At this limit the encoded text is 4294967276 characters, still below 2^32.
    if (len > 0xbffffff0u)
        return luaL_argerror(L, 1, "too long");
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    for (size_t i = 0; i < len; i += 3) {
        char out[4];
        // The last block may hold one or two bytes but still adds four characters: 4 bytes go in
        // as 3 and 1 and give 8.
        b64_encode_block((const uint8_t*)data + i, (uint32_t)(len - i >= 3 ? 3 : len - i), out);
        luaL_addlstring(&b, out, 4);
    }
    luaL_pushresult(&b);
    return 1;
}

int vlib_b64_decode(lua_State* L)
{
    size_t len;
    const char* text = luaL_checklstring(L, 1, &len);
    if (len > 0xfffffff0u)
        return luaL_argerror(L, 1, "too long");
    // Three bytes for each whole group of four characters and three spare for a partial one: 7
    // characters get 6 bytes. As a userdata the buffer is left to the collector, even if a later
    // call raises an error.
    uint8_t* out = (uint8_t*)lua_newuserdata(L, len / 4 * 3 + 3);
    uint32_t n = 0;
    // Text that does not decode gives the script no results at all, not nil and a message.
    if (b64_decode(text, (uint32_t)len, out, &n) != 0)
        return 0;
    lua_pushlstring(L, (const char*)out, n);
    return 1;
}

// ---------------------------------------------------------------- listings

int vlib_send_brmacs(lua_State*)
{
    netlist_send_brmacs(stdout);
    return 0;
}

int vlib_send_ipscan(lua_State* L)
{
    if (netlist_send_ipscan(stdout) != 0)
        return luaL_error(L, "%s", VORN_ROOT_REFUSED);
    return 0;
}
