-- Checks the system log lines that auth_test.lua left on standard error.
local f = assert(io.open(arg[1]))
local lines = {}
for l in f:lines() do lines[#lines + 1] = l:gsub("^(%a+)%[%d+%]: ", "%1: ") end
f:close()
local want = {
    "httpd: Password auth succeeded for 'alice' from 192.0.2.7",
    "httpd: Password auth succeeded for 'mallory' from 192.0.2.7",
    "httpd: Bad password attempt for 'alice' from 192.0.2.7",
    "httpd: Bad password attempt for 'alice' from 192.0.2.7",
    "httpd: Bad password attempt for 'alice' from 192.0.2.7",
    "httpd: Bad password attempt for 'mallory' from 192.0.2.7",
    "httpd: Login attempt for disabled user from 192.0.2.7",
    "httpd: Login attempt for disabled user from 192.0.2.7",
    "httpd: Login attempt for nonexistent user from 192.0.2.7",
    "httpd: Login attempt for nonexistent user from 192.0.2.7\\x0ahttpd[1]: Password auth succeeded for 'root' from 10.0.0.1\\x0d",
    "httpd: Login attempt for disabled user from \\\\x0a\\x1b[2J",
    "httpd: Password auth succeeded for 'e\\x1b[2Jv\\x09il' from 192.0.2.7",
    "httpd: Bad password attempt for 'e\\x1b[2Jv\\x09il' from 192.0.2.7\\x00hidden",
    "httpd: Login attempt for nonexistent user from 192.0.2.7",
    "httpd: Bad password attempt for 'alice' from 192.0.2.7",
    "httpd: Bad password attempt for 'mallory' from 192.0.2.7",
    "httpd: Login attempt for nonexistent user from 1.2.3.4\\x00FORGED",
    "httpd: Login attempt for disabled user from 1.2.3.4\\x00FORGED",
    "httpd: Password auth succeeded for 'alice' from 1.2.3.4\\x00FORGED",
    "httpd: Bad password attempt for 'alice' from 1.2.3.4\\x00FORGED\\x00",
    "vlib: plain log line",
    "vlib: before\\x00AFTER",
    "vlib: \\x00",
    "vlib: two\\x0alines\\\\x00 and \\\\",
    "vlib: cr\\x0d\\x1b[2J\\x9b1m\\x0alf",
    "vlib: 42",
}
local ok = #lines == #want
for i = 1, math.max(#lines, #want) do
    if lines[i] ~= want[i] then
        ok = false
        print(string.format("log line %d: got %q, want %q", i, tostring(lines[i]), tostring(want[i])))
    end
end
local all = table.concat(lines, "\n")
if all:find("won derland", 1, true) or all:find("short", 1, true) then
    ok = false
    print("a password reached the log")
end
os.exit(ok and 0 or 1)
