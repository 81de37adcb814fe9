-- Prints a listing through the module: lua5.1 listing.lua brmacs|ipscan
local vlib = require "vlib"
local which = arg[1]
if which == "brmacs" then
    vlib.send_brmacs()
elseif which == "ipscan" then
    vlib.send_ipscan()
else
    io.stderr:write("usage: listing.lua brmacs|ipscan\n")
    os.exit(2)
end
