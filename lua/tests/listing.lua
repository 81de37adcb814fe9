-- Prints a listing through the module: lua5.1 listing.lua brmacs|ipscan
local vlib = require "vlib"
local which = arg[1]
if which == "brmacs" then
    vlib.send_brmacs()
elseif which == "ipscan" then
    local ok, err = pcall(vlib.send_ipscan)
    if not ok then
        io.stderr:write(err, "\n")
        os.exit(255)
    end
else
    io.stderr:write("usage: listing.lua brmacs|ipscan\n")
    os.exit(2)
end
