// A small Lua host that loads the built vlib.so by its exported symbols:
// luaL_setfuncs with upvalues, register_funcs_upvalues, the entry points and
// the store's native interface.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "cfg.h"

namespace {

// Loads the built module with dlopen and calls it through symbols looked up by name, so the
// exports are tested along with the behaviour. The tests get functions from sym, which uses the
// one handle kept by module, and run scripts in a Lua state of their own. The upvalue tests
// register upvalues_fn, whose results show a script what its closure was given. RegUp must keep
// the field order and types of vlib_reg_upvalues, since the module reads arrays of it.
struct RegUp {
    const char* name;
    lua_CFunction func;
    int nup;
};

using setfuncs_fn = void (*)(lua_State*, const luaL_Reg*, int);
using regup_fn = void (*)(lua_State*, const RegUp*);

void* module()
{
    // The first call loads the library and the result is kept, a failed load included. RTLD_NOW
    // binds functions at load, so an unresolved one fails here and not in the middle of a test.
    static void* h = dlopen(VLIB_MODULE, RTLD_NOW | RTLD_LOCAL);
    return h;
}

template <typename T>
T sym(const char* name)
{
    // The cast is unchecked: T has to match the function's real signature. A name that is not
    // exported gives null.
    return reinterpret_cast<T>(dlsym(module(), name));
}

// Returns its upvalues as results.
int upvalues_fn(lua_State* L)
{
    int n = 0;
    // Only an index past the last upvalue reads as none, so a nil upvalue still counts as a
    // result.
    while (n < 5 && !lua_isnone(L, lua_upvalueindex(n + 1)))
        lua_pushvalue(L, lua_upvalueindex(++n));
    return n;
}

struct Lua {
    lua_State* L = luaL_newstate();
    Lua() { luaL_openlibs(L); }
    ~Lua() { lua_close(L); }
    // Gives the chunk's last result as text, or "error: " and the message; a result that is
    // neither string nor number gives an empty text.
    std::string run(const char* code)
    {
        if (luaL_dostring(L, code) != 0) {
            std::string e = lua_tostring(L, -1);
            lua_pop(L, 1);
            return "error: " + e;
        }
        std::string r = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
        // The text is copied before this, as Lua may collect a string once it is off the stack.
        // Anything the test itself left there goes too.
        lua_settop(L, 0);
        return r;
    }
};

TEST(VlibHost, ModuleLoads)
{
    ASSERT_NE(module(), nullptr) << dlerror();
}

TEST(VlibHost, SetfuncsGivesEachClosureTheUpvalues)
{
    auto setfuncs = sym<setfuncs_fn>("luaL_setfuncs");
    ASSERT_NE(setfuncs, nullptr);
    Lua lua;
    lua_State* L = lua.L;
    const luaL_Reg funcs[] = {{"f", upvalues_fn}, {"g", upvalues_fn}, {nullptr, nullptr}};
    lua_pushinteger(L, 99);      // something below the table stays put
    lua_newtable(L);
    lua_pushstring(L, "first");
    lua_pushinteger(L, 2);
    setfuncs(L, funcs, 2);
    // The two upvalues have been popped, which leaves the table above the 99.
    ASSERT_EQ(lua_gettop(L), 2);
    ASSERT_TRUE(lua_istable(L, -1));
    EXPECT_EQ(lua_tointeger(L, 1), 99);
    lua_setglobal(L, "t");
    EXPECT_EQ(lua.run("local a, b, c = t.f() return a .. ',' .. b .. ',' .. tostring(c)"),
              "first,2,nil");
    EXPECT_EQ(lua.run("local a, b = t.g() return a .. ',' .. b"), "first,2");

    lua_newtable(L);
    setfuncs(L, funcs, 0);
    // The stack holds only the new table, because run has cleared the 99 away.
    ASSERT_EQ(lua_gettop(L), 1);
    lua_setglobal(L, "u");
    EXPECT_EQ(lua.run("return select('#', u.f()) .. ''"), "0");
}

TEST(VlibHost, RegisterWithNilUpvalues)
{
    auto reg = sym<regup_fn>("register_funcs_upvalues");
    ASSERT_NE(reg, nullptr);
    Lua lua;
    const RegUp funcs[] = {{"none", upvalues_fn, 0}, {"two", upvalues_fn, 2}, {nullptr, nullptr, 0}};
    lua_newtable(lua.L);
    reg(lua.L, funcs);
    ASSERT_EQ(lua_gettop(lua.L), 1);
    lua_setglobal(lua.L, "t");
    // select counts nils, which tells two nil upvalues from none; the inner parentheses cut
    // t.two() to its first result.
    EXPECT_EQ(lua.run("return select('#', t.none()) .. ',' .. select('#', t.two()) .. ','"
                      " .. tostring((t.two()))"),
              "0,2,nil");
}

TEST(VlibHost, EntryPointsAndExports)
{
    Lua lua;
    auto open = sym<lua_CFunction>("luaopen_vlib");
    auto open_digest = sym<lua_CFunction>("luaopen_vlib_digest");
    ASSERT_NE(open, nullptr);
    ASSERT_NE(open_digest, nullptr);
    ASSERT_EQ(open(lua.L), 1);
    lua_setglobal(lua.L, "v");
    // One for each named entry of vlib_funcs: adding or removing an entry there changes this
    // number.
    EXPECT_EQ(lua.run("local n = 0 for _ in pairs(v) do n = n + 1 end return n .. ''"), "23");
    EXPECT_EQ(lua.run("return v.b64_encode('foobar')"), "Zm9vYmFy");
    ASSERT_EQ(open_digest(lua.L), 1);
    lua_setglobal(lua.L, "d");
    EXPECT_EQ(lua.run("return #d.new():final('abc') .. ''"), "20");
    // The metatable's registry key is visible to other code in the same state, so it is checked by
    // its exact name.
    EXPECT_EQ(lua.run("return tostring(getmetatable(d.new()) == debug.getregistry()['EVP_MD_CTX*'])"),
              "true");

    // These are C symbol names, which can differ from the names scripts use: vlib_utime is "touch"
    // in Lua.
    const char* exported[] = {
        "cfg_parse_string", "cfg_open", "cfg_close", "cfg_get", "cfg_get_bool", "cfg_set",
        "cfg_save", "vlib_auth", "vlib_crypt", "vlib_dir", "vlib_file_exists",
        "vlib_file_mtime", "vlib_file_perms", "vlib_file_size", "vlib_log", "vlib_microtime",
        "vlib_utime", "vlib_sleep", "vlib_writefile", "vlib_b64_encode", "vlib_b64_decode",
        "vlib_send_brmacs", "vlib_send_ipscan", "parse_stream", "parse_string", "parse",
        "free_cfg", "free_cfg_it", "parse_str", "save_cfg", "print_cfg", "get_cfg_count",
        "cfg_add", "sort_cfg", "get_value", "get_esc_value", "esc_value", "get_int32",
        "get_uint32", "get_int32_dec", "get_int64", "get_bool", "get_cfg_key_idx",
        "update_value", "update_int_value", "add_str_value", "add_int_value", "cfg_del_key",
        "get_cfg_it", "get_cfg_any_section", "get_cfg_section", "get_cfg_diff_it",
    };
    for (const char* name : exported)
        EXPECT_NE(dlsym(module(), name), nullptr) << name;
    for (const char* name : {"natural_key_compare", "parse_decimal_run", "free_cfg_entry",
                             "set_value_fmt", "add_value_fmt"})
        EXPECT_EQ(dlsym(module(), name), nullptr) << name;
}

TEST(VlibHost, NativeStoreInterface)
{
    auto ps = sym<cfg_entry* (*)(const char*)>("parse_string");
    auto gv = sym<const char* (*)(cfg_entry*, const char*, const char*, ...)>("get_value");
    auto gi = sym<int32_t (*)(cfg_entry*, int32_t, const char*, ...)>("get_int32");
    auto fc = sym<void (*)(cfg_entry*)>("free_cfg");
    ASSERT_TRUE(ps && gv && gi && fc);
    cfg_entry* s = ps("radio.1.chanbw=40\nradio.2.chanbw=0x14\n");
    EXPECT_STREQ(gv(s, "-", "radio.%d.chanbw", 1), "40");
    // The key is built from the format as radio.2.chanbw, and 0x14 is read as hexadecimal: 1 * 16
    // + 4 = 20.
    EXPECT_EQ(gi(s, -1, "radio.%d.%s", 2, "chanbw"), 20);
    fc(s);
}

}  // namespace
