// Canned wireless interfaces, socket and clock of the test agent: the
// plug-in reaches them through the host seam.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <linux/sockios.h>
#include <linux/wireless.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "abz/agent_harness.h"
#include "abz/host_seam.h"

namespace snmpagent {

// Plays the host's side of the seam from text files. load_canned stores each interface's keys as
// plain text; snmp_seam_ioctl later finds the interface by the name in the request, and answer
// converts the matching key into the kernel structure at that moment. A malformed value therefore
// shows up as a failing or altered answer, not as a load error. The interfaces, the call counter,
// the clock and the socket switch share one state, which reset clears together with the agent's
// records.
void reset_agent();

namespace {

// A frequency as the wireless extensions write it, m times ten to the power e: 2412 MHz can be m =
// 2412, e = 6.
struct Freq {
    int32_t m = 0;
    int16_t e = 0;
    uint8_t channel = 0;
};

struct Canned {
    std::map<std::string, std::string> keys;
    bool has(const char* k) const { return keys.count(k) != 0; }
    // Throws when the key is absent, so callers test has first.
    const std::string& get(const char* k) const { return keys.at(k); }
};

struct SeamState {
    std::map<std::string, Canned> ifaces;
    uint32_t ioctls = 0;
    // now counts just while fake_time is set; use_real_time leaves its old value in place.
    bool fake_time = false;
    int64_t now = 0;
    bool socket_fails = false;
};

SeamState& seam()
{
    static SeamState s;
    return s;
}

std::string trim(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t\r\n");
    // Blank text has no first character to cut from, so it returns before the length is worked
    // out.
    if (a == std::string::npos)
        return "";
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

bool parse_mac(const std::string& s, uint8_t out[6])
{
    unsigned v[6];
    if (sscanf(s.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
        return false;
    for (int i = 0; i < 6; i++)
        out[i] = static_cast<uint8_t>(v[i]);
    return true;
}

bool parse_freq(const std::string& s, Freq* f)
{
    long m = 0, e = 0, ch = 0;
    // The channel is optional: "2412:6:1" yields three numbers, "2412:6" two and channel 0. With
    // fewer than two, *f keeps its old content.
    int n = sscanf(s.c_str(), "%ld:%ld:%ld", &m, &e, &ch);
    if (n < 2)
        return false;
    f->m = static_cast<int32_t>(m);
    f->e = static_cast<int16_t>(e);
    f->channel = static_cast<uint8_t>(ch);
    return true;
}

std::vector<std::string> words(const std::string& s)
{
    std::vector<std::string> w;
    std::istringstream in(s);
    std::string x;
    while (in >> x)
        w.push_back(x);
    return w;
}

// Sets errno and gives the -1 of a failed ioctl, so that a case can do both in one return.
int fail(int err)
{
    errno = err;
    return -1;
}

// The request decides what arg points to: an ifreq for the hardware address, an iwreq for the
// rest. An absent key gives EOPNOTSUPP, a null buffer for the range or essid EFAULT, and a bad
// stats line or buffer EINVAL.
int answer(const Canned& c, unsigned long request, void* arg)
{
    if (request == SIOCGIFHWADDR) {
        auto* ifr = static_cast<struct ifreq*>(arg);
        uint8_t mac[6];
        if (!c.has("hwaddr") || !parse_mac(c.get("hwaddr"), mac))
            return fail(EOPNOTSUPP);
        memset(&ifr->ifr_hwaddr, 0, sizeof ifr->ifr_hwaddr);
        ifr->ifr_hwaddr.sa_family = 1;  // Ethernet
        memcpy(ifr->ifr_hwaddr.sa_data, mac, 6);
        return 0;
    }
    auto* wrq = static_cast<struct iwreq*>(arg);
    switch (request) {
    case SIOCGIWNAME:
        if (!c.has("name"))
            return fail(EOPNOTSUPP);
        // Clearing the field and copying one byte less than it holds keeps a zero byte at the end
        // of a long name.
        memset(wrq->u.name, 0, IFNAMSIZ);
        strncpy(wrq->u.name, c.get("name").c_str(), IFNAMSIZ - 1);
        return 0;
    case SIOCGIWRANGE: {
        // One of the three keys is enough for an answer; what the others would fill stays zero
        // from the memset.
        if (!c.has("range.rates") && !c.has("range.max_rts") && !c.has("range.freqs"))
            return fail(EOPNOTSUPP);
        struct iw_range r;
        memset(&r, 0, sizeof r);
        // Rates beyond the array's IW_MAX_BITRATES places are dropped, and the request still
        // succeeds.
        if (c.has("range.rates"))
            for (const auto& w : words(c.get("range.rates")))
                if (r.num_bitrates < IW_MAX_BITRATES)
                    r.bitrate[r.num_bitrates++] = static_cast<int32_t>(atol(w.c_str()));
        if (c.has("range.max_rts"))
            r.max_rts = static_cast<int32_t>(atol(c.get("range.max_rts").c_str()));
        if (c.has("range.freqs"))
            for (const auto& w : words(c.get("range.freqs"))) {
                Freq f;
                // A word that does not parse is skipped without using up a place, so the entries
                // stay packed from index 0.
                if (parse_freq(w, &f) && r.num_frequency < IW_MAX_FREQUENCIES) {
                    r.freq[r.num_frequency].m = f.m;
                    r.freq[r.num_frequency].e = f.e;
                    r.freq[r.num_frequency].i = f.channel;
                    r.num_frequency++;
                }
            }
        // The caller puts its buffer's size in length beforehand; a smaller buffer receives just
        // the start of the structure.
        size_t n = wrq->u.data.length < sizeof r ? wrq->u.data.length : sizeof r;
        if (!wrq->u.data.pointer)
            return fail(EFAULT);
        memcpy(wrq->u.data.pointer, &r, n);
        wrq->u.data.length = sizeof r;
        return 0;
    }
    case SIOCGIWFREQ: {
        Freq f;
        if (!c.has("freq") || !parse_freq(c.get("freq"), &f))
            return fail(EOPNOTSUPP);
        wrq->u.freq.m = f.m;
        wrq->u.freq.e = f.e;
        // A channel given in the freq key is not passed on; channels are reported through the
        // range alone.
        wrq->u.freq.i = 0;
        return 0;
    }
    case SIOCGIWESSID: {
        if (!c.has("essid"))
            return fail(EOPNOTSUPP);
        const std::string& e = c.get("essid");
        // length goes in as the buffer's room and comes back as the bytes copied: "office" with
        // room for 4 gives "offi" and 4. No zero byte is added, so the caller must go by the
        // length.
        size_t n = e.size() < wrq->u.essid.length ? e.size() : wrq->u.essid.length;
        if (!wrq->u.essid.pointer)
            return fail(EFAULT);
        memcpy(wrq->u.essid.pointer, e.data(), n);
        wrq->u.essid.length = static_cast<uint16_t>(n);
        wrq->u.essid.flags = 1;
        return 0;
    }
    case SIOCGIWAP: {
        uint8_t mac[6];
        if (!c.has("ap") || !parse_mac(c.get("ap"), mac))
            return fail(EOPNOTSUPP);
        wrq->u.ap_addr.sa_family = 1;
        memcpy(wrq->u.ap_addr.sa_data, mac, 6);
        return 0;
    }
    case SIOCGIWRTS:
    case SIOCGIWFRAG: {
        // Both thresholds share one structure type, so just the key and the union member differ.
        // They are reported as enabled and fixed, whatever the value.
        const char* key = request == SIOCGIWRTS ? "rts" : "frag";
        if (!c.has(key))
            return fail(EOPNOTSUPP);
        struct iw_param* p = request == SIOCGIWRTS ? &wrq->u.rts : &wrq->u.frag;
        p->value = static_cast<int32_t>(atol(c.get(key).c_str()));
        p->disabled = 0;
        p->fixed = 1;
        return 0;
    }
    case SIOCGIWMODE:
        if (!c.has("mode"))
            return fail(EOPNOTSUPP);
        wrq->u.mode = static_cast<uint32_t>(atol(c.get("mode").c_str()));
        return 0;
    case SIOCGIWPOWER: {
        unsigned disabled = 0, flags = 0;
        if (!c.has("power") ||
            sscanf(c.get("power").c_str(), "%u:%u", &disabled, &flags) != 2)
            return fail(EOPNOTSUPP);
        wrq->u.power.disabled = static_cast<uint8_t>(disabled);
        wrq->u.power.flags = static_cast<uint16_t>(flags);
        return 0;
    }
    case SIOCGIWSTATS: {
        if (!c.has("stats"))
            return fail(EOPNOTSUPP);
        auto w = words(c.get("stats"));
        // Unlike the range, statistics are not copied in part: the buffer must hold the whole
        // structure, and the line must have exactly six words.
        if (w.size() != 6 || !wrq->u.data.pointer || wrq->u.data.length < sizeof(iw_statistics))
            return fail(EINVAL);
        struct iw_statistics st;
        memset(&st, 0, sizeof st);
        // The words are taken by position, as nwid, crypt, frag, retry, misc and beacon; the last
        // one goes to miss, not discard.
        st.discard.nwid = static_cast<uint32_t>(strtoul(w[0].c_str(), nullptr, 10));
        st.discard.code = static_cast<uint32_t>(strtoul(w[1].c_str(), nullptr, 10));
        st.discard.fragment = static_cast<uint32_t>(strtoul(w[2].c_str(), nullptr, 10));
        st.discard.retries = static_cast<uint32_t>(strtoul(w[3].c_str(), nullptr, 10));
        st.discard.misc = static_cast<uint32_t>(strtoul(w[4].c_str(), nullptr, 10));
        st.miss.beacon = static_cast<uint32_t>(strtoul(w[5].c_str(), nullptr, 10));
        memcpy(wrq->u.data.pointer, &st, sizeof st);
        return 0;
    }
    default:
        return fail(EOPNOTSUPP);
    }
}

}  // namespace

void reset()
{
    reset_agent();
    SeamState& s = seam();
    s.ifaces.clear();
    s.ioctls = 0;
    s.fake_time = false;
    s.now = 0;
    s.socket_fails = false;
}

bool load_canned(const std::string& path, std::string* err)
{
    std::ifstream in(path);
    if (!in) {
        if (err)
            *err = "cannot open " + path;
        return false;
    }
    // Parsed into a local map first, so a file that fails halfway leaves the known interfaces as
    // they were.
    std::map<std::string, Canned> ifaces;
    std::string line, cur;
    int lineno = 0;
    while (std::getline(in, line)) {
        lineno++;
        // A # starts a comment wherever it stands, so a value cannot contain one.
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        line = trim(line);
        if (line.empty())
            continue;
        if (line.front() == '[' && line.back() == ']') {
            cur = trim(line.substr(1, line.size() - 2));
            // Creates the entry even if no key follows, so that an empty section still names an
            // interface.
            ifaces[cur];
            continue;
        }
        // The first = splits the line, so "essid = a=b" gives the value "a=b". A key before the
        // first section is an error.
        size_t eq = line.find('=');
        if (cur.empty() || eq == std::string::npos) {
            if (err)
                *err = path + ":" + std::to_string(lineno) + ": not key = value in a section";
            return false;
        }
        ifaces[cur].keys[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    // A section for an interface already known adds to (or changes) its keys.
    for (auto& kv : ifaces)
        for (auto& k : kv.second.keys)
            seam().ifaces[kv.first].keys[k.first] = k.second;
    // Registers sections without keys too; their requests then fail with EOPNOTSUPP instead of the
    // ENODEV of an unknown name.
    for (auto& kv : ifaces)
        seam().ifaces[kv.first];
    return true;
}

uint32_t ioctl_calls() { return seam().ioctls; }

// The clock stands still at this value until the next set_time, use_real_time or reset.
void set_time(int64_t seconds)
{
    seam().fake_time = true;
    seam().now = seconds;
}

void use_real_time() { seam().fake_time = false; }
void set_socket_fails(bool fails) { seam().socket_fails = fails; }

}  // namespace snmpagent

extern "C" int snmp_seam_socket(int family, int type, int protocol)
{
    if (snmpagent::seam().socket_fails) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    // A real descriptor, which the caller has to close as usual, although snmp_seam_ioctl ignores
    // it.
    return socket(family, type, protocol);
}

extern "C" int snmp_seam_ioctl(int fd, unsigned long request, void* arg)
{
    (void)fd;
    snmpagent::SeamState& s = snmpagent::seam();
    // Counted before the lookup, so failed requests are included.
    s.ioctls++;
    // Both request records start with the interface name.
    char name[IFNAMSIZ + 1];
    memcpy(name, static_cast<const struct ifreq*>(arg)->ifr_name, IFNAMSIZ);
    // The extra byte ends a name that fills its whole IFNAMSIZ field without a zero byte.
    name[IFNAMSIZ] = 0;
    auto it = s.ifaces.find(name);
    if (it == s.ifaces.end()) {
        errno = ENODEV;
        return -1;
    }
    return snmpagent::answer(it->second, request, arg);
}

extern "C" int64_t snmp_seam_time(void)
{
    if (snmpagent::seam().fake_time)
        return snmpagent::seam().now;
    return static_cast<int64_t>(time(nullptr));
}
