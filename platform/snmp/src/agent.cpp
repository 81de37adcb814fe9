// Agent calls, object recorder and plug-in loader of the test agent.
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "abz/agent.h"
#include "abz/agent_harness.h"

namespace snmpagent {
namespace {

// Keeps what a loaded plug-in reports to the agent, so that a test can read it back or print it.
// The C functions at the end turn an object, error or log call into text and append it to one
// shared state; the accessors hand out references into that same state. load_plugin comes first,
// then call_load, during which the plug-in calls back in here. Interface indexes have to be set
// before the load that looks them up. Nothing locks the state, so calls must not overlap between
// threads.
struct AgentState {
    std::vector<Object> objects;
    std::vector<std::string> logs;
    std::vector<std::string> errors;
    std::map<std::string, int> ifindex;
};

AgentState& state()
{
    static AgentState s;
    return s;
}

// Longer text is cut to 2047 characters, the buffer less its zero byte.
std::string vformat(const char* fmt, va_list ap)
{
    char buf[2048];
    vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
}

std::string oid_text(const abz_oid* oid)
{
    std::string s;
    if (!oid || oid->count == 0 || oid->count > ABZ_OID_MAX)
        return "?";
    // The first id packs two arcs as 40 * top + second. With 42, top is 1 and the remainder 2,
    // giving "1.2"; from 80 up top stays 2, so 100 gives "2.20".
    uint32_t first = oid->id[0];
    uint32_t top = first < 40 ? 0 : first < 80 ? 1 : 2;
    s = std::to_string(top) + "." + std::to_string(first - 40 * top);
    for (uint32_t i = 1; i < oid->count; i++)
        s += "." + std::to_string(oid->id[i]);
    return s;
}

std::string octets_text(const uint8_t* p, uint32_t n)
{
    // One unprintable byte or double quote turns the whole value into hex: bytes 61 62 give "ab"
    // in quotes, 02 1a give 02:1a. Zero bytes give empty text without quotes.
    bool printable = n > 0;
    for (uint32_t i = 0; i < n; i++)
        if (p[i] < 0x20 || p[i] > 0x7e || p[i] == '"')
            printable = false;
    if (printable)
        return "\"" + std::string(reinterpret_cast<const char*>(p), n) + "\"";
    std::string s;
    char b[4];
    for (uint32_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        if (i)
            s += ":";
        s += b;
    }
    return s;
}

}  // namespace

void reset_agent()
{
    AgentState& s = state();
    s.objects.clear();
    s.logs.clear();
    s.errors.clear();
    s.ifindex.clear();
}

void set_ifindex(const std::string& name, int index) { state().ifindex[name] = index; }
const std::vector<Object>& objects() { return state().objects; }
void clear_objects() { state().objects.clear(); }
const std::vector<std::string>& logs() { return state().logs; }
const std::vector<std::string>& errors() { return state().errors; }

std::string format(const Object& o)
{
    char t[8];
    snprintf(t, sizeof t, "0x%02x", o.type);
    return o.oid + " " + t + " " + o.value;
}

std::string dump()
{
    std::string s;
    for (const auto& o : objects())
        s += format(o) + "\n";
    return s;
}

const abz_plugin_module* load_plugin(const std::string& path, std::string* err)
{
    // RTLD_NOW makes a function that cannot be resolved fail here, not in the middle of a load.
    // The handle stays open because the returned pointer refers to memory inside the library.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        if (err)
            *err = dlerror();
        return nullptr;
    }
    void* sym = dlsym(h, "module");
    if (!sym) {
        if (err)
            *err = "no module object";
        return nullptr;
    }
    return static_cast<const abz_plugin_module*>(sym);
}

int call_load(const abz_plugin_module* m, void* ctx)
{
    return m && m->load ? m->load(ctx) : -1;
}

}  // namespace snmpagent

// The value is copied into text, so the caller's buffers need to last just for the call. An
// unknown type returns -1 before the push and leaves the record unchanged. value must not be null,
// while a null oid is recorded as "?".
extern "C" int odb_add(void* ctx, const struct abz_oid* oid, const struct odb_value* value)
{
    (void)ctx;
    snmpagent::Object o;
    o.oid = snmpagent::oid_text(oid);
    o.type = value->type;
    switch (value->type) {
    case ABZ_INTEGER:
        o.value = std::to_string(value->data.integer);
        break;
    case ABZ_COUNTER32:
    case ABZ_GAUGE32:
    case ABZ_TIMETICKS:
        o.value = std::to_string(value->data.unsigned32);
        break;
    case ABZ_OCTET_STRING:
        o.value = snmpagent::octets_text(value->data.octets.data, value->data.octets.len);
        break;
    case ABZ_OBJECT_ID:
        o.value = snmpagent::oid_text(value->data.oid);
        break;
    case ABZ_COUNTER64:
        // Widened before the shift, which needs 64 bits: high 1 and low 5 give 4294967301.
        o.value = std::to_string((static_cast<uint64_t>(value->data.counter64.high) << 32) |
                                 value->data.counter64.low);
        break;
    default:
        return -1;
    }
    snmpagent::state().objects.push_back(o);
    return 0;
}

extern "C" void abz_set_error(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    snmpagent::state().errors.push_back(snmpagent::vformat(fmt, ap));
    va_end(ap);
}

extern "C" int ifcache_get_ifindex(const char* name)
{
    auto& m = snmpagent::state().ifindex;
    auto it = m.find(name ? name : "");
    return it == m.end() ? 0 : it->second;
}

extern "C" void log_printf_stub(const char* source, int line, const char* function, int level,
                                const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string text = snmpagent::vformat(fmt, ap);
    va_end(ap);
    // No line end is added here; the message has to bring its own, since the harness prints the
    // entry as it stands.
    snmpagent::state().logs.push_back(std::string(source) + ":" + std::to_string(line) + " " +
                                      function + " " + std::to_string(level) + " " + text);
}
