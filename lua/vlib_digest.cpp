// Module vlib.digest: message digests of the crypto library by name.
#include <openssl/evp.h>
#include <string.h>

#include "vlib.h"

// Wraps a digest context of the crypto library in a Lua object. The userdata holds only a pointer:
// digest_new fills it, digest_update feeds it, and digest_final or the collector frees the context
// and sets the pointer to null, which marks the object as finished. This string is the registry
// key of the metatable that ties objects to their methods, so luaopen_vlib_digest has to run
// before any object is made.
static const char DIGEST_META[] = "EVP_MD_CTX*";

// Returns the slot, not the context, so that callers can set it to null.
static EVP_MD_CTX** check_digest(lua_State* L)
{
    return (EVP_MD_CTX**)luaL_checkudata(L, 1, DIGEST_META);
}

int digest_new(lua_State* L)
{
    size_t name_len;
    const char* name = luaL_optlstring(L, 1, "sha1", &name_len);
    const EVP_MD* md = memchr(name, '\0', name_len) ? nullptr : EVP_get_digestbyname(name);
    if (!md)
        return luaL_argerror(L, 1, lua_pushfstring(L, "%s: invalid digest type", name));
    EVP_MD_CTX** p = (EVP_MD_CTX**)lua_newuserdata(L, sizeof(EVP_MD_CTX*));
    *p = nullptr;
    luaL_getmetatable(L, DIGEST_META);
    // From here __gc owns the context, so the errors raised below do not leak it; the slot is
    // already null in case the allocation fails.
    lua_setmetatable(L, -2);
    *p = EVP_MD_CTX_new();
    if (!*p || EVP_DigestInit_ex(*p, md, nullptr) != 1)
        return luaL_error(L, "error:digest.new");
    return 1;
}

static void digest_update_args(lua_State* L, EVP_MD_CTX* ctx)
{
    int top = lua_gettop(L);
    // Argument 1 is the object. Earlier strings have already been added when a later argument
    // raises an error.
    for (int i = 2; i <= top; i++) {
        size_t len;
        const char* s = luaL_checklstring(L, i, &len);
        if (!ctx || EVP_DigestUpdate(ctx, s, len) != 1)
            luaL_error(L, "error:digest:update");
    }
}

int digest_update(lua_State* L)
{
    EVP_MD_CTX** p = check_digest(L);
    // Without this, an update with no strings on a finished object would pass unnoticed, as the
    // loop would not run.
    if (!*p)
        return luaL_error(L, "error:digest:update");
    digest_update_args(L, *p);
    // Leaves the object as the result, so calls chain: d.new():update('a'):final('b').
    lua_settop(L, 1);
    return 1;
}

int digest_final(lua_State* L)
{
    EVP_MD_CTX** p = check_digest(L);
    digest_update_args(L, *p);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    int done = *p ? EVP_DigestFinal_ex(*p, out, &len) : 0;
    // A finished object takes nothing more: updates and finals raise errors.
    EVP_MD_CTX_free(*p);
    *p = nullptr;
    // Raised only after the context is freed, because luaL_error does not return.
    if (done != 1)
        return luaL_error(L, "error:digest:final");
    lua_pushlstring(L, (const char*)out, len);
    return 1;
}

int digest_gc(lua_State* L)
{
    EVP_MD_CTX** p = check_digest(L);
    // Freeing null does nothing, so an object already finished can be collected.
    EVP_MD_CTX_free(*p);
    *p = nullptr;
    return 0;
}

static const vlib_reg_upvalues digest_meta_funcs[] = {
    {"__gc", digest_gc, 0},
    {nullptr, nullptr, 0},
};
static const vlib_reg_upvalues digest_methods[] = {
    {"update", digest_update, 0},
    {"final", digest_final, 0},
    {nullptr, nullptr, 0},
};
static const vlib_reg_upvalues digest_funcs[] = {
    {"new", digest_new, 0},
    {nullptr, nullptr, 0},
};

int luaopen_vlib_digest(lua_State* L)
{
    // Makes md5 known to the lookup by name in digest_new.
    EVP_add_digest(EVP_md5());
    luaL_newmetatable(L, DIGEST_META);
    register_funcs_upvalues(L, digest_meta_funcs);
    lua_createtable(L, 0, 2);
    register_funcs_upvalues(L, digest_methods);
    lua_setfield(L, -2, "__index");
    // The registry still holds the metatable after this pop.
    lua_pop(L, 1);
    lua_createtable(L, 0, 1);
    register_funcs_upvalues(L, digest_funcs);
    return 1;
}
