// snmp_agent_harness: loads a plug-in like the device's agent, calls its
// load callback and prints every object it adds.
//   snmp_agent_harness [--canned FILE] [--ifindex NAME=N]... [--loads N] PLUGIN
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "abz/agent_harness.h"
#include "regfile.h"

// Runs a plug-in from the command line against the test agent and prints what it did. Options take
// effect as they are read, so canned files and interface indexes are in place before the plug-in
// is opened after the loop. Each load prints its result and objects, followed at the end by the
// collected logs and errors. The exit status is 2 for wrong usage and 1 for a failed setup; a load
// callback's result is printed but does not change it.
static int usage()
{
    fprintf(stderr,
            "usage: snmp_agent_harness [--canned FILE] [--ifindex NAME=N]... [--loads N] PLUGIN\n");
    return 2;
}

int main(int argc, char** argv)
{
    // Before anything is opened, so that no file lands on a closed standard
    // stream's number.
    if (fill_standard_streams() != 0) {
        fprintf(stderr, "snmp_agent_harness: cannot open /dev/null on a closed standard stream\n");
        return 1;
    }
    snmpagent::reset();
    std::string plugin;
    int loads = 1;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Checked once for the options that take a value, so that the argv[++i] below stay within
        // the arguments.
        if ((a == "--canned" || a == "--ifindex" || a == "--loads") && i + 1 >= argc)
            return usage();
        if (a == "--canned") {
            std::string err;
            if (!snmpagent::load_canned(argv[++i], &err)) {
                fprintf(stderr, "%s\n", err.c_str());
                return 1;
            }
        } else if (a == "--ifindex") {
            std::string v = argv[++i];
            size_t eq = v.find('=');
            if (eq == std::string::npos)
                return usage();
            // For "ath0=4" eq is 4, so the name is "ath0" and atoi starts at the 4 after the sign.
            snmpagent::set_ifindex(v.substr(0, eq), atoi(v.c_str() + eq + 1));
        } else if (a == "--loads") {
            loads = atoi(argv[++i]);
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else {
            // With several plug-in paths the last one wins.
            plugin = a;
        }
    }
    if (plugin.empty())
        return usage();
    std::string err;
    const abz_plugin_module* m = snmpagent::load_plugin(plugin, &err);
    if (!m) {
        fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    printf("module %s: %s\n", m->name ? m->name : "?", m->descr ? m->descr : "?");
    for (int i = 0; i < loads; i++) {
        // Cleared so that each dump shows one load's objects; logs and errors pile up over the
        // loads.
        snmpagent::clear_objects();
        int rc = snmpagent::call_load(m, nullptr);
        printf("load %d: %d\n", i + 1, rc);
        fputs(snmpagent::dump().c_str(), stdout);
    }
    for (const auto& l : snmpagent::logs())
        printf("log %s", l.c_str());
    for (const auto& e : snmpagent::errors())
        printf("error %s\n", e.c_str());
    return 0;
}
