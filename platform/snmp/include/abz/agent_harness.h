// Test agent: offers the agent calls a plug-in uses, loads a plug-in with
// dlopen, calls its load callback and records every object it adds.
// It also stands in for the host's wireless interfaces (canned answers to
// the wireless-extension and hardware-address ioctls) and for the clock.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "abz/agent.h"

namespace snmpagent {

struct Object {
    std::string oid;    // dotted, first two arcs expanded ("1.2.840...")
    uint8_t type = 0;
    std::string value;  // decimal, "text" or hex bytes aa:bb
};

// Forgets the recorded objects, logs, errors, interface indexes and
// canned interfaces; back to the real clock and a working socket.
void reset();

// Interface indexes the agent knows (others give 0).
void set_ifindex(const std::string& name, int index);

const std::vector<Object>& objects();
void clear_objects();
std::string format(const Object& o);
// Every recorded object, one formatted line each.
std::string dump();
const std::vector<std::string>& logs();
const std::vector<std::string>& errors();

// dlopen and find `module`; nullptr with *err set on failure.
const abz_plugin_module* load_plugin(const std::string& path, std::string* err);
int call_load(const abz_plugin_module* m, void* ctx);

// Canned interfaces from a file:
//   [ath0]                    one section per interface
//   name = IEEE 802.11g       SIOCGIWNAME (absent: not wireless)
//   hwaddr = 02:1a:2b:3c:4d:5e
//   range.rates = 1000000 2000000 ...     range.max_rts = 2347
//   range.freqs = m:e:channel ...
//   freq = m:e   essid = text   ap = aa:bb:cc:dd:ee:ff
//   rts = n   frag = n   mode = n   power = disabled:flags
//   stats = nwid crypt frag retry misc beacon
// A key that is absent makes its ioctl fail; names not in any file fail
// every ioctl. Loading more files adds keys to interfaces already known.
bool load_canned(const std::string& path, std::string* err);
uint32_t ioctl_calls();
void set_time(int64_t seconds);
void use_real_time();
void set_socket_fails(bool fails);

}  // namespace snmpagent
