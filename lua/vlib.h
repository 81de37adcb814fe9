// vlib: Lua 5.1 extension module of the web interface.
#pragma once
extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

extern "C" {

// Registration record with an upvalue count (digest module).
struct vlib_reg_upvalues {
    // A null name ends an array of these records.
    const char* name;
    lua_CFunction func;
    // How many upvalues the closure gets; they all start as nil.
    int nup;
};

// Lua's require finds these by name, with dots turned into underscores: vlib.digest loads through
// luaopen_vlib_digest.
int luaopen_vlib(lua_State* L);
int luaopen_vlib_digest(lua_State* L);
// Lua 5.2 registration function, for a Lua 5.1 host.
void luaL_setfuncs(lua_State* L, const luaL_Reg* l, int nup);
// The table to fill must be on top of the stack, and it stays there.
void register_funcs_upvalues(lua_State* L, const struct vlib_reg_upvalues* l);

int cfg_parse_string(lua_State* L);
int cfg_open(lua_State* L);
int cfg_close(lua_State* L);
int cfg_get(lua_State* L);
int cfg_get_bool(lua_State* L);
int cfg_set(lua_State* L);
int cfg_save(lua_State* L);

int vlib_auth(lua_State* L);
int vlib_crypt(lua_State* L);
int vlib_dir(lua_State* L);
int vlib_file_exists(lua_State* L);
int vlib_file_mtime(lua_State* L);
int vlib_file_perms(lua_State* L);
int vlib_file_size(lua_State* L);
int vlib_log(lua_State* L);
int vlib_microtime(lua_State* L);
// Scripts call this one as touch.
int vlib_utime(lua_State* L);
int vlib_sleep(lua_State* L);
int vlib_writefile(lua_State* L);

int vlib_b64_encode(lua_State* L);
int vlib_b64_decode(lua_State* L);

int vlib_send_brmacs(lua_State* L);
int vlib_send_ipscan(lua_State* L);

// digest_new creates the object that the other three take as their first argument.
int digest_new(lua_State* L);
int digest_update(lua_State* L);
int digest_final(lua_State* L);
int digest_gc(lua_State* L);

}  // extern "C"
