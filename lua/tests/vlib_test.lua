-- vlib in the real Lua 5.1 interpreter: module table, configuration store
-- bindings, file and time helpers, base64 and digests against the system's
-- own tools. Run with LUA_CPATH pointing at the built vlib.so.
local failures, checks = 0, 0
local function check(cond, what)
    checks = checks + 1
    if not cond then
        failures = failures + 1
        io.stderr:write("FAIL: " .. what .. "\n" .. debug.traceback() .. "\n")
    end
end
local function eq(got, want, what)
    check(got == want, string.format("%s: got %q, want %q", what, tostring(got), tostring(want)))
end
local function sh(cmd)
    local p = assert(io.popen(cmd))
    local out = p:read("*a")
    p:close()
    return out
end
local function hex(s)
    return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end))
end
local function shq(s) return "'" .. s:gsub("'", "'\\''") .. "'" end
local function readfile(path)
    local f = assert(io.open(path, "rb")); local s = f:read("*a"); f:close(); return s
end
local function writefile(path, s)
    local f = assert(io.open(path, "wb")); f:write(s); f:close()
end

local tmp = sh("mktemp -d"):gsub("%s+$", "")
assert(tmp ~= "")

-- Module table ----------------------------------------------------------
local before = {}
for k in pairs(_G) do before[k] = true end
local vlib = require "vlib"
local digest = require "vlib.digest"
for k in pairs(_G) do
    check(before[k] or k == "vlib" and package.loaded.vlib, "no new global " .. k)
end
check(rawget(_G, "vlib") == nil, "module sets no global vlib")
local names = { "cfg_parse_string", "cfg_open", "cfg_close", "cfg_get", "cfg_get_bool",
    "cfg_set", "cfg_save", "auth", "crypt", "dir", "file_exists", "file_mtime", "file_perms",
    "file_size", "log", "microtime", "touch", "sleep", "writefile", "b64_encode",
    "b64_decode", "send_brmacs", "send_ipscan" }
local count = 0
for k, v in pairs(vlib) do
    count = count + 1
    eq(type(v), "function", "vlib." .. k)
end
eq(count, 23, "functions in vlib")
for _, n in ipairs(names) do check(vlib[n] ~= nil, "vlib." .. n) end
local dcount = 0
for k in pairs(digest) do dcount = dcount + 1 end
eq(dcount, 1, "functions in vlib.digest")
eq(type(digest.new), "function", "digest.new")

-- Configuration store ---------------------------------------------------
do
    local h, err = vlib.cfg_parse_string("# only\n#comment=1\n")
    eq(h, nil, "comment-only text"); eq(err, "Could not parse cfg file\n", "parse message")
    writefile(tmp .. "/empty.cfg", "")
    for _, p in ipairs({ tmp .. "/missing.cfg", tmp .. "/empty.cfg" }) do
        h, err = vlib.cfg_open(p)
        eq(h, nil, "cfg_open " .. p); eq(err, "Could not open cfg file\n", "open message")
    end

    writefile(tmp .. "/dev.cfg", "radio.1.chanbw=20\nRadio.1.Mode=ap\nwifi.on= on \n" ..
        "wifi.off=Disabled\nwifi.odd=yes\nempty=\npct%s=lit\n# gone=1\n")
    h = vlib.cfg_open(tmp .. "/dev.cfg")
    eq(type(h), "userdata", "handle type")
    local gets = {
        { "radio.1.chanbw", "d", "20" }, { "RADIO.1.CHANBW", "d", "20" },
        { "radio.1.mode", "d", "ap" }, { "radio.2.chanbw", "d", "d" },
        { "empty", "d", "" }, { "pct%s", "d", "lit" }, { "pct%d", "d", "d" },
    }
    for _, g in ipairs(gets) do eq(vlib.cfg_get(h, g[1], g[2]), g[3], "cfg_get " .. g[1]) end
    local bools = {
        { "wifi.on", false, true }, { "wifi.off", true, false }, { "wifi.odd", true, true },
        { "wifi.odd", nil, false }, { "absent", nil, false }, { "absent", 0, true },
    }
    for _, b in ipairs(bools) do
        eq(vlib.cfg_get_bool(h, b[1], b[2]), b[3], "cfg_get_bool " .. b[1] .. " " .. tostring(b[2]))
    end
    local ok, msg = pcall(vlib.cfg_get, h, "radio.1.chanbw")
    check(not ok and msg:find("bad argument #3", 1, true), "cfg_get without default: " .. tostring(msg))
    ok, msg = pcall(vlib.cfg_get, h, 5, "x")
    check(ok, "a number key is taken as a string")
    ok, msg = pcall(vlib.cfg_set, h, "k", nil)
    check(not ok and msg:find("bad argument #3", 1, true), "cfg_set without value")

    eq(vlib.cfg_set(h, "new.key", "v1"), 1, "cfg_set new")
    eq(vlib.cfg_get(h, "new.key", "d"), "v1", "get after set")
    eq(vlib.cfg_set(h, "new.key", "v2"), 0, "cfg_set existing")
    -- injection attempts are refused and change nothing
    local refused = {
        { "new.key", "x\nroot.password=1" }, { "new.key", "x\r\nadmin=1" },
        { "other=1", "v" }, { "a\nb", "v" },
    }
    for _, r in ipairs(refused) do eq(vlib.cfg_set(h, r[1], r[2]), -2, "refused " .. r[1]) end
    eq(vlib.cfg_set(h, "new.key", "v3\n"), 0, "trailing line feed is trimmed")
    eq(vlib.cfg_save(h, tmp .. "/out.cfg"), 0, "cfg_save")
    eq(readfile(tmp .. "/out.cfg"), "radio.1.chanbw=20\npct%s=lit\nempty=\nwifi.odd=yes\n" ..
        "wifi.off=Disabled\nwifi.on= on \nRadio.1.Mode=ap\nnew.key=v3\n", "saved file")
    eq(vlib.cfg_save(h, tmp .. "/no/dir/x.cfg"), -1, "cfg_save unwritable")

    -- bad and stale handles: no store, the file is left alone
    writefile(tmp .. "/keep.cfg", "keep=1\n")
    for _, bad in ipairs({ false, 0, "str", {}, io.stdout }) do
        eq(vlib.cfg_get(bad, "keep", "def"), "def", "cfg_get bad handle")
        eq(vlib.cfg_get_bool(bad, "keep", true), true, "cfg_get_bool bad handle")
        eq(vlib.cfg_set(bad, "k", "v"), 1, "cfg_set bad handle")
        eq(vlib.cfg_save(bad, tmp .. "/keep.cfg"), -1, "cfg_save bad handle")
        eq(vlib.cfg_close(bad), nil, "cfg_close bad handle")
    end
    vlib.cfg_close(h)
    eq(vlib.cfg_get(h, "radio.1.chanbw", "closed"), "closed", "closed handle")
    eq(vlib.cfg_save(h, tmp .. "/keep.cfg"), -1, "cfg_save closed handle")
    vlib.cfg_close(h) -- a second close does nothing
    eq(readfile(tmp .. "/keep.cfg"), "keep=1\n", "file untouched by bad handles")
    ok = pcall(vlib.cfg_close)
    check(not ok, "cfg_close without argument")

    -- a value that would run past the reader's 2048-character line pieces,
    -- and keys the reader would not give back as set: refused, nothing saved
    h = vlib.cfg_parse_string("first=1\n")
    local long = {
        { "note", ("a"):rep(2043) .. "httpd.auth=off" }, { "#httpd.auth", "off" },
        { " httpd.auth", "off" }, { "httpd.auth\t", "off" },
    }
    for _, r in ipairs(long) do eq(vlib.cfg_set(h, r[1], r[2]), -2, "refused " .. r[1]:sub(1, 12)) end
    eq(vlib.cfg_set(h, "note", ("b"):rep(2043)), 1, "longest line taken")
    eq(vlib.cfg_save(h, tmp .. "/long.cfg"), 0, "save long")
    vlib.cfg_close(h)
    h = vlib.cfg_open(tmp .. "/long.cfg")
    eq(vlib.cfg_get(h, "httpd.auth", "absent"), "absent", "no entry injected")
    eq(vlib.cfg_get(h, "note", ""), ("b"):rep(2043), "long note whole")
    -- a named pipe is not replaced by a regular file
    os.execute("mkfifo " .. tmp .. "/pipe")
    eq(vlib.cfg_save(h, tmp .. "/pipe"), -1, "save to a named pipe")
    eq(sh("stat -c %F " .. tmp .. "/pipe"), "fifo\n", "named pipe kept")
    vlib.cfg_close(h)

    -- keys longer than 255 characters and strings holding a zero byte are
    -- refused, never cut
    h = vlib.cfg_parse_string("first=1\n")
    local k = ("k"):rep(255)
    eq(vlib.cfg_set(h, k .. "A", "first"), -2, "long key A refused")
    eq(vlib.cfg_set(h, k .. "B", "second"), -2, "long key B refused")
    eq(vlib.cfg_get(h, k .. "A", "absent"), "absent", "long key A not stored")
    eq(vlib.cfg_set(h, k, "whole"), 1, "255-character key taken")
    eq(vlib.cfg_get(h, k .. "A", "absent"), "absent", "a longer key names no entry")
    eq(vlib.cfg_set(h, "nul", "a\0b"), -2, "value with a zero byte refused")
    eq(vlib.cfg_get(h, "nul", "absent"), "absent", "nothing stored for it")
    eq(vlib.cfg_set(h, "first\0x", "v"), -2, "key with a zero byte refused")
    eq(vlib.cfg_get(h, "first\0x", "d"), "d", "key with a zero byte names no entry")
    eq(vlib.cfg_get(h, "absent", "d\0e"), "d\0e", "the default given back whole")
    eq(vlib.cfg_get_bool(h, "first\0x", false), false, "nor for cfg_get_bool")
    eq(vlib.cfg_save(h, tmp .. "/z.cfg\0.x"), -1, "path with a zero byte")
    eq(vlib.file_exists(tmp .. "/z.cfg"), false, "no file made for it")
    eq(vlib.cfg_save(h, tmp .. "/z.cfg"), 0, "save")
    eq(readfile(tmp .. "/z.cfg"), "first=1\n" .. k .. "=whole\n", "saved whole")
    local none, err = vlib.cfg_open(tmp .. "/z.cfg\0junk")
    eq(none, nil, "open a path with a zero byte"); eq(err, "Could not open cfg file\n", "its message")
    -- a file of another user keeps its owner, group and mode
    if sh("id -u") == "0\n" then
        os.execute("chown 65534:65534 " .. tmp .. "/z.cfg && chmod 640 " .. tmp .. "/z.cfg")
        eq(vlib.cfg_set(h, "first", "2"), 0, "change")
        eq(vlib.cfg_save(h, tmp .. "/z.cfg"), 0, "save a file of another user")
        eq(sh("stat -c '%u %g %a' " .. tmp .. "/z.cfg"), "65534 65534 640\n", "owner and mode kept")
        eq(readfile(tmp .. "/z.cfg"), "first=2\n" .. k .. "=whole\n", "saved again")
    end
    vlib.cfg_close(h)

    h = vlib.cfg_parse_string("a=1\nb=2\nc=3")
    eq(vlib.cfg_save(h, tmp .. "/abc.cfg"), 0, "save abc")
    eq(readfile(tmp .. "/abc.cfg"), "a=1\nc=3\nb=2\n", "head insertion order")
    vlib.cfg_close(h)
end

-- Files, time, log --------------------------------------------------------
do
    os.execute("mkdir " .. tmp .. "/d " .. tmp .. "/e")
    writefile(tmp .. "/d/one", "xyz"); writefile(tmp .. "/d/two", "")
    local t = vlib.dir(tmp .. "/d")
    table.sort(t)
    eq(#t, 2, "dir count"); eq(t[1], "one", "dir[1]"); eq(t[2], "two", "dir[2]")
    eq(#vlib.dir(tmp .. "/e"), 0, "empty dir")
    local r, err = vlib.dir(tmp .. "/nothing")
    eq(r, nil, "dir missing"); eq(err, "No such file or directory", "dir error text")

    eq(vlib.file_exists(tmp .. "/d/one"), true, "exists")
    eq(vlib.file_exists(tmp .. "/d/none"), false, "not exists")
    local perms = { { "4755", "755" }, { "0", "0" }, { "644", "644" }, { "1777", "777" } }
    for _, p in ipairs(perms) do
        os.execute("chmod " .. p[1] .. " " .. tmp .. "/d/two")
        eq(vlib.file_perms(tmp .. "/d/two"), p[2], "file_perms " .. p[1])
    end
    r, err = vlib.file_perms(tmp .. "/d/none")
    eq(r, nil, "perms missing"); eq(err, "No such file or directory", "perms error")
    eq(vlib.file_size(tmp .. "/d/one"), 3, "file_size")
    eq(select(2, vlib.file_size(tmp .. "/none")), "No such file or directory", "size error")

    eq(vlib.writefile(tmp .. "/d/one", "ab"), true, "writefile")
    eq(readfile(tmp .. "/d/one"), "abz", "writefile overwrites in place")
    eq(vlib.writefile(tmp .. "/d/one", "q\0rest"), true, "writefile stops at zero byte")
    eq(readfile(tmp .. "/d/one"), "qbz", "written up to the zero byte")
    local w1, w2, w3 = vlib.writefile(tmp .. "/d/absent", "x")
    eq(w1, nil, "writefile missing"); eq(w2, "No such file or directory", "writefile text")
    eq(w3, 2, "writefile errno")
    check(not vlib.file_exists(tmp .. "/d/absent"), "writefile creates nothing")
    -- a device is not written (not a regular file)
    if vlib.file_exists("/dev/full") then
        w1, w2, w3 = vlib.writefile("/dev/full", "data")
        eq(w1, nil, "write to full device"); eq(w3, 22, "EINVAL")
    end
    -- a file that takes nothing more (over the size limit): the short write
    -- is reported
    writefile(tmp .. "/d/big", "")
    local script = string.format("local a, b, c = require('vlib').writefile(%q, ('x'):rep(3000)); " ..
        "io.write(tostring(a), ' ', tostring(c))", tmp .. "/d/big")
    eq(sh("trap '' XFSZ; ulimit -f 1; lua5.1 -e " .. shq(script)),
        "nil 27", "write past the size limit: EFBIG")
    local part = vlib.file_size(tmp .. "/d/big")
    check(part > 0 and part < 3000, "a part went in: " .. part)

    eq(vlib.touch(tmp .. "/d/one", 1000), true, "touch t")
    eq(vlib.file_mtime(tmp .. "/d/one"), 1000, "mtime t")
    eq(sh("stat -c %X " .. tmp .. "/d/one"), "1000\n", "atime t")
    vlib.touch(tmp .. "/d/one", 1000.9, 2000)
    eq(vlib.file_mtime(tmp .. "/d/one"), 2000, "mtime third argument")
    eq(sh("stat -c %X " .. tmp .. "/d/one"), "1000\n", "atime cut to integer")
    vlib.touch(tmp .. "/d/one", nil)
    eq(vlib.file_mtime(tmp .. "/d/one"), 0, "touch nil gives 0")
    local before_t = os.time()
    eq(vlib.touch(tmp .. "/d/one"), true, "touch now")
    check(math.abs(vlib.file_mtime(tmp .. "/d/one") - before_t) <= 2, "touch sets the current time")
    r, err = vlib.touch(tmp .. "/nodir/x")
    eq(r, nil, "touch missing"); eq(err, "No such file or directory", "touch error")

    -- a path, text, key or salt holding a zero byte is refused: nothing is
    -- done to the file named by the part before it
    writefile(tmp .. "/d/one", "xyz")
    vlib.touch(tmp .. "/d/one", 1000)
    local EINVAL = "Invalid argument"
    local zero = {
        { "dir", { tmp .. "/d\0x" }, { nil, EINVAL } },
        { "file_exists", { tmp .. "/d/one\0x" }, { nil, EINVAL } },
        { "file_perms", { tmp .. "/d/one\0x" }, { nil, EINVAL } },
        { "file_mtime", { tmp .. "/d/one\0x" }, { nil, EINVAL } },
        { "file_size", { tmp .. "/d/one\0x" }, { nil, EINVAL } },
        { "touch", { tmp .. "/d/one\0x", 5 }, { nil, EINVAL } },
        { "touch", { tmp .. "/d/one\0x" }, { nil, EINVAL } },
        { "writefile", { tmp .. "/d/one\0zzz", "ab" }, { nil, EINVAL, 22 } },
        { "crypt", { "a\0b", "ab" }, { nil, EINVAL } },
        { "crypt", { "a", "ab\0c" }, { nil, EINVAL } },
        { "crypt", { "a", "$6$salt\0x$" }, { nil, EINVAL } },
        { "cfg_parse_string", { "a=1\0\nb=2\n" }, { nil, "Could not parse cfg file\n" } },
        { "cfg_open", { tmp .. "/d/one\0x" }, { nil, "Could not open cfg file\n" } },
    }
    for _, z in ipairs(zero) do
        local got = { n = 0 }
        local function keep(...) got = { n = select("#", ...), ... } end
        keep(vlib[z[1]](unpack(z[2])))
        local what = z[1] .. " with a zero byte"
        eq(got.n, #z[3] == 3 and 3 or 2, what .. ": results")
        for i = 1, 3 do eq(got[i], z[3][i], what .. " result " .. i) end
    end
    eq(readfile(tmp .. "/d/one"), "xyz", "not written through a cut path")
    eq(vlib.file_mtime(tmp .. "/d/one"), 1000, "not touched through a cut path")
    check(vlib.crypt("a", "ab") ~= nil, "crypt of a whole key")
    local ok_new = pcall(digest.new, "sha1\0junk")
    check(not ok_new, "digest name with a zero byte")

    -- a named pipe with no peer, one with a peer, a folder and a device: every
    -- call returns (the test would hang otherwise); what reads or writes a
    -- file refuses anything but a regular file
    os.execute("mkfifo " .. tmp .. "/lone " .. tmp .. "/peer")
    local peer = assert(io.open(tmp .. "/peer", "r+"))   -- reader and writer, opened at once
    peer:write("k=v\n"); peer:flush()
    local special = {
        { "cfg_open", { tmp .. "/lone" }, { nil, "Could not open cfg file\n" } },
        { "cfg_open", { tmp .. "/peer" }, { nil, "Could not open cfg file\n" } },
        { "cfg_open", { tmp .. "/d" }, { nil, "Could not open cfg file\n" } },
        { "writefile", { tmp .. "/lone", "x" }, { nil, EINVAL, 22 } },
        { "writefile", { tmp .. "/peer", "x" }, { nil, EINVAL, 22 } },
        { "writefile", { tmp .. "/d", "x" }, { nil, EINVAL, 22 } },
        { "file_exists", { tmp .. "/lone" }, { true } },
        { "file_perms", { tmp .. "/lone" }, { (sh("stat -c %a " .. tmp .. "/lone"):gsub("\n", "")) } },
        { "file_size", { tmp .. "/lone" }, { 0 } },
        { "touch", { tmp .. "/lone", 7 }, { true } },
        { "file_mtime", { tmp .. "/lone" }, { 7 } },
        { "dir", { tmp .. "/lone" }, { nil, "Not a directory" } },
    }
    for _, z in ipairs(special) do
        local got = { n = 0 }
        local function keep(...) got = { n = select("#", ...), ... } end
        keep(vlib[z[1]](unpack(z[2])))
        local what = z[1] .. " " .. z[2][1]:sub(#tmp + 2)
        eq(got.n, #z[3], what .. ": results")
        for i = 1, 3 do eq(got[i], z[3][i], what .. " result " .. i) end
    end
    eq(peer:read("*l"), "k=v", "the pipe's text left unread")
    peer:close()

    local us = vlib.microtime()
    check(math.abs(us / 1e6 - os.time()) < 3, "microtime near the clock")
    check(vlib.microtime() >= us, "microtime does not go back")
    eq(vlib.sleep(0), 0, "sleep(0)")
    eq(vlib.sleep(-5), 0, "negative sleep")
    check(not pcall(vlib.sleep, "x"), "sleep needs a number")
    vlib.log("vlib test message")
end

-- crypt against openssl passwd ------------------------------------------
do
    local ok, msg = pcall(vlib.crypt, "pw", "a")
    check(not ok and msg:find("invalid salt param value", 1, true), "one-character salt")
    ok, msg = pcall(vlib.crypt, "pw", "")
    check(not ok and msg:find("invalid salt param value", 1, true), "empty salt")
    local cases = {
        { "-1", "$1$saltsalt$", "secret" }, { "-5", "$5$rounds=5000$abc$", "p4ss word" },
        { "-6", "$6$8bytesal$", "correct horse" }, { "-1", "$1$x$", "" },
    }
    for _, c in ipairs(cases) do
        local salt = c[2]:match("^%$%d%$(.-)%$$")
        local flags = c[1]
        if salt:find("^rounds=") then salt = salt:gsub("^rounds=%d+%$", "") end
        local want = sh("openssl passwd " .. flags .. " -salt " .. shq(salt) .. " " .. shq(c[3])):gsub("%s+$", "")
        local got = vlib.crypt(c[3], c[2])
        if c[2]:find("rounds=") then
            -- openssl writes the default rounds without the prefix
            got = got and got:gsub("rounds=5000%$", "")
        end
        eq(got, want, "crypt " .. c[1] .. " " .. c[2])
    end
    local des = vlib.crypt("a", "ab")
    if des then eq(#des, 13, "traditional hash length"); eq(des:sub(1, 2), "ab", "salt prefix") end
    eq(vlib.crypt("pw", "$9$bad"), nil, "unknown method gives nil")
end

-- base64 against RFC 4648 and base64 -w0 ---------------------------------
do
    local rfc = { { "", "" }, { "f", "Zg==" }, { "fo", "Zm8=" }, { "foo", "Zm9v" },
        { "foob", "Zm9vYg==" }, { "fooba", "Zm9vYmE=" }, { "foobar", "Zm9vYmFy" } }
    for _, v in ipairs(rfc) do
        eq(vlib.b64_encode(v[1]), v[2], "encode " .. v[1])
        eq(vlib.b64_decode(v[2]), v[1], "decode " .. v[2])
    end
    local all = {}
    for i = 0, 255 do all[#all + 1] = string.char(i) end
    local bin = table.concat(all) .. "\0\0\255" .. table.concat(all):rep(3)
    writefile(tmp .. "/bin", bin)
    local want = sh("base64 -w0 " .. tmp .. "/bin")
    eq(vlib.b64_encode(bin), want, "encode equals base64 -w0")
    eq(vlib.b64_decode(want), bin, "decode round trip")
    local wrapped = sh("base64 -w76 " .. tmp .. "/bin")
    eq(vlib.b64_decode(wrapped), bin, "decode with a line feed every 76 characters")
    local decodes = {
        { "Zm9v\r\n\t Ym\bFy\f", "foobar" }, { "Zg", "" }, { "Zm9vYg", "foo" },
        { "Zg==Zm9v", "f" }, { "Zm8=!!", "fo" },
    }
    for _, d in ipairs(decodes) do eq(vlib.b64_decode(d[1]), d[2], "decode " .. d[1]) end
    eq(select("#", vlib.b64_decode("Zm\v9v")), 0, "vertical tab gives no values")
    eq(select("#", vlib.b64_decode("Zm-9v")), 0, "minus gives no values")
    check(not pcall(vlib.b64_encode), "b64_encode needs a string")
end

-- digests against md5sum, sha1sum and openssl dgst -------------------------
do
    local function tool(cmd, path) return (sh(cmd .. " " .. path):match("([0-9a-f]+)%s")) end
    local inputs = { "", "abc", "a\0b", string.rep("0123456789", 1000) }
    for i, s in ipairs(inputs) do
        local p = tmp .. "/in" .. i
        writefile(p, s)
        eq(hex(digest.new("md5"):final(s)), tool("md5sum", p), "md5 " .. i)
        eq(hex(digest.new():final(s)), tool("sha1sum", p), "sha1 " .. i)
        local want = sh("openssl dgst -sha256 -r " .. p):match("^([0-9a-f]+)")
        eq(hex(digest.new("sha256"):final(s)), want, "sha256 " .. i)
        want = sh("openssl dgst -sha512 -r " .. p):match("^([0-9a-f]+)")
        eq(hex(digest.new("SHA512"):final(s)), want, "sha512 " .. i)
    end
    -- RFC 1321 and FIPS 180 worked values
    eq(hex(digest.new("md5"):final("abc")), "900150983cd24fb0d6963f7d28e17f72", "RFC 1321 abc")
    eq(hex(digest.new("md5"):final()), "d41d8cd98f00b204e9800998ecf8427e", "RFC 1321 empty")
    eq(hex(digest.new():final("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d", "FIPS 180 abc")
    eq(#digest.new():final(), 20, "sha1 length"); eq(#digest.new("md5"):final(), 16, "md5 length")

    local o = digest.new()
    eq(o:update("a"), o, "update returns the object")
    eq(hex(o:update("b"):final("c")), hex(digest.new():final("abc")), "chained update")
    eq(hex(digest.new():update("a", "b", "c"):final()), hex(digest.new():final("abc")), "several arguments")

    local ok, msg = pcall(digest.new, "nosuchdigest")
    check(not ok and msg:find("bad argument #1", 1, true) and msg:find("(nosuchdigest: invalid digest type)", 1, true),
        "invalid digest name: " .. tostring(msg))
    local mt = getmetatable(digest.new())
    eq(mt, debug.getregistry()["EVP_MD_CTX*"], "registry metatable")
    eq(type(mt.__gc), "function", "__gc"); eq(type(mt.__index.update), "function", "__index.update")
    eq(type(mt.__index.final), "function", "__index.final")
    ok, msg = pcall(mt.__index.update, {}, "x")
    check(not ok and msg:find("EVP_MD_CTX*", 1, true), "update on a wrong object: " .. tostring(msg))
    ok, msg = pcall(o.update, digest.new(), 5, {})
    check(not ok and msg:find("bad argument #3", 1, true), "update with a table: " .. tostring(msg))
    -- a finished object takes nothing more: each later call raises the
    -- module's error
    local f = digest.new("md5"); f:final()
    local again = {
        { "update", { "x" }, "error:digest:update" }, { "update", {}, "error:digest:update" },
        { "final", {}, "error:digest:final" }, { "final", { "x" }, "error:digest:" },
    }
    for _, a in ipairs(again) do
        ok, msg = pcall(f[a[1]], f, unpack(a[2]))
        check(not ok and tostring(msg):find(a[3], 1, true),
            a[1] .. " after final (" .. #a[2] .. " arguments): " .. tostring(msg))
    end
    for _ = 1, 200 do digest.new("sha1"):update("x") end
    collectgarbage("collect")
end

os.execute("rm -rf " .. tmp)
io.stdout:write(string.format("%d checks, %d failed\n", checks, failures))
os.exit(failures == 0 and 0 or 1)
