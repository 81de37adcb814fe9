-- auth() with the fixture password database (see auth_test.sh).
local vlib = require "vlib"
local failures = 0
local function eq(got, want, what)
    if got ~= want then
        failures = failures + 1
        io.stdout:write(string.format("FAIL: %s: got %q, want %q\n", what, tostring(got), tostring(want)))
    end
end
local cases = {
    { "alice", "won derland", true, 1234 },
    { "mallory", "short", true, 1300 },
    { "alice", "won derlanD", nil, "bad password" },
    { "alice", "", nil, "bad password" },
    { "alice", os.getenv("AUTH_HASH"), nil, "bad password" },  -- the hash is not the password
    { "mallory", "shor", nil, "bad password" },
    { "bob", "won derland", nil, "disabled user" },
    { "carol", "anything", nil, "disabled user" },
    { "dave", "", nil, "crypt error" },            -- no hash: never a log-in
    { "eve", "x", nil, "crypt error" },
    { "nobody-here", "pw", nil, "nonexistent user" },
}
for _, c in ipairs(cases) do
    local a, b = vlib.auth(c[1], c[2], "192.0.2.7")
    eq(a, c[3], "auth " .. c[1] .. " result")
    eq(b, c[4], "auth " .. c[1] .. " second result")
end
-- a client's address or user name cannot start log lines of its own
local forged = "192.0.2.7\nhttpd[1]: Password auth succeeded for 'root' from 10.0.0.1\r"
local odd = {
    { "nobody-here", "pw", forged, nil, "nonexistent user" },
    { "bob", "pw", "\\x0a\27[2J", nil, "disabled user" },
    { "e\27[2Jv\til", "won derland", "192.0.2.7", true, 1239 },
    { "e\27[2Jv\til", "wrong", "192.0.2.7\0hidden", nil, "bad password" },
    -- a name or password holding a zero byte is no user's, no one's password
    { "alice\0root", "won derland", "192.0.2.7", nil, "nonexistent user" },
    { "alice", "won derland\0anything", "192.0.2.7", nil, "bad password" },
    { "mallory", "short\0", "192.0.2.7", nil, "bad password" },
    -- an address holding a zero byte is logged whole in every message
    { "nobody-here", "pw", "1.2.3.4\0FORGED", nil, "nonexistent user" },
    { "bob", "pw", "1.2.3.4\0FORGED", nil, "disabled user" },
    { "alice", "won derland", "1.2.3.4\0FORGED", true, 1234 },
    { "alice", "wrong", "1.2.3.4\0FORGED\0", nil, "bad password" },
}
for _, c in ipairs(odd) do
    local a, b = vlib.auth(c[1], c[2], c[3])
    eq(a, c[4], "auth " .. c[1] .. " result")
    eq(b, c[5], "auth " .. c[1] .. " second result")
end
local ok, msg = pcall(vlib.auth, "alice", "won derland")
if ok or not msg:find("bad argument #3", 1, true) then
    failures = failures + 1
    print("FAIL: auth without remote address: " .. tostring(msg))
end
vlib.log("plain log line")
-- log writes its message whole, escaped as the log-in messages are
vlib.log("before\0AFTER")
vlib.log("\0")
vlib.log("two\nlines\\x00 and \\")
vlib.log("cr\r\27[2J\155" .. "1m\nlf")
vlib.log(42)
print(string.format("%d cases, %d failed", #cases, failures))
os.exit(failures == 0 and 0 or 1)
