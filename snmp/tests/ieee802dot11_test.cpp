// The IEEE 802.11 MIB plug-in loaded into the test agent with dlopen:
// the module object's layout, golden objects for canned interfaces, row
// order, column rules and the 5-second reload guard.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "abz/agent_harness.h"
#include "vr_hang_guard.h"
#include "vr_file_kinds.h"
#include "vr_test.h"

namespace {

// Runs the real plug-in inside a test agent and compares the objects its load callback exports
// with expected text. The environment builds a temporary root, points VORN_ROOT at it and loads
// the plug-in once; the fixture then restores the root's files and the agent's canned state before
// each test. A test changes files, interfaces or indexes, and calls load_fresh or load_at to get a
// new dump. The plug-in and the clock live across tests, so time must move on between loads that
// are meant to read again. The harness tests start a separate program with a VORN_ROOT of their
// own.
const std::string kData = vrtest::source_dir() + "/snmp/tests/data";

// One root for the whole process: the plug-in reads VORN_ROOT once.
vrtest::TempDir* g_root;
const abz_plugin_module* g_module;
// Shared by the tests and not reset between them: the plug-in remembers its last load, so starting
// each test at the same time could fall inside the 5-second guard and export old rows.
int64_t g_clock = 1000000;

// Joins without a separator, so rel must start with a slash.
std::string root_file(const std::string& rel) { return g_root->path() + rel; }

// Writes the four files back from the test data, which also recreates those a test has removed.
// The folders must exist already.
void restore_root()
{
    for (const char* f : {"/proc/net/dev", "/proc/net/wireless", "/etc/board.info",
                          "/usr/lib/version"})
        vrtest::write_file(root_file(f), vrtest::read_file(kData + "/root" + f));
}

class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_root = new vrtest::TempDir();
        for (const char* d : {"/proc", "/proc/net", "/etc", "/usr", "/usr/lib"})
            ASSERT_EQ(vrtest::run("mkdir -p '" + g_root->path() + d + "'"), 0);
        restore_root();
        // Has to come before load_plugin and the first load, because a later change of the
        // variable would not reach the plug-in.
        setenv("VORN_ROOT", g_root->path().c_str(), 1);
        std::string err;
        g_module = snmpagent::load_plugin(DOT11_PLUGIN, &err);
        ASSERT_NE(g_module, nullptr) << err;
    }
    void TearDown() override { delete g_root; }
};
// Registered during static initialisation, before the tests run. Googletest takes ownership of the
// Env object, so nothing here deletes it.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new Env);

class Dot11 : public ::testing::Test {
protected:
    // The reset comes before the canned file and the indexes, which have to be set up again after
    // it. lo and eth0 get an index too, yet the row order test expects rows for 3 and 12 alone.
    void SetUp() override
    {
        ASSERT_NE(g_module, nullptr);
        restore_root();
        snmpagent::reset();
        std::string err;
        ASSERT_TRUE(snmpagent::load_canned(kData + "/canned.conf", &err)) << err;
        snmpagent::set_ifindex("lo", 1);
        snmpagent::set_ifindex("eth0", 2);
        snmpagent::set_ifindex("ath0", 12);
    }
    // A load callback far enough from the last one to reload.
    std::string load_fresh()
    {
        // A step of 100 seconds is well past the 5-second guard, so the files and ioctls are read
        // again.
        g_clock += 100;
        return load_at(g_clock);
    }
    // Clears the agent's objects first, so the returned dump holds just what this call exported.
    // The callback is expected to return 0 even when the socket or a file is missing; such
    // failures show in the logs or the dump.
    std::string load_at(int64_t t)
    {
        snmpagent::set_time(t);
        snmpagent::clear_objects();
        EXPECT_EQ(snmpagent::call_load(g_module, nullptr), 0);
        return snmpagent::dump();
    }
    // Canned interfaces from text (replacing those of the same name).
    void canned(const std::string& text)
    {
        vrtest::TempDir d;
        vrtest::write_file(d.file("c.conf"), text);
        std::string err;
        ASSERT_TRUE(snmpagent::load_canned(d.file("c.conf"), &err)) << err;
    }
    // Maps each OID to its type and value, written as in the dump, such as "0x02 4". Looking up an
    // absent OID with [] gives an empty string and inserts it, so tests for absence use count.
    static std::map<std::string, std::string> by_oid()
    {
        std::map<std::string, std::string> m;
        for (const auto& o : snmpagent::objects()) {
            char t[8];
            snprintf(t, sizeof t, "0x%02x", o.type);
            m[o.oid] = std::string(t) + " " + o.value;
        }
        return m;
    }
};

TEST_F(Dot11, ModuleObjectIsTwelveWordsWithTheLoadCallbackSeventh)
{
    // Read as the agent does: twelve pointer-sized words (32-bit on the device).
    const uintptr_t* w = reinterpret_cast<const uintptr_t*>(g_module);
    // Twelve words make 48 bytes with 4-byte pointers; a 64-bit build skips the size check but
    // still checks every word.
    if (sizeof(void*) == 4) {
        EXPECT_EQ(sizeof(abz_plugin_module), 48u);
    }
    EXPECT_STREQ(reinterpret_cast<const char*>(w[0]), "ieee802dot11");
    EXPECT_STREQ(reinterpret_cast<const char*>(w[1]), "The MIB module for IEEE 802.11 entities.");
    // Both words point to a counted OID: the length 3, then 42, 840 and 10036, where 42 encodes
    // the leading 1.2.
    for (int k : {2, 3}) {
        const uint32_t* oid = reinterpret_cast<const uint32_t*>(w[k]);
        ASSERT_NE(oid, nullptr);
        EXPECT_EQ(oid[0], 3u);
        EXPECT_EQ(oid[1], 42u);
        EXPECT_EQ(oid[2], 840u);
        EXPECT_EQ(oid[3], 10036u);
    }
    for (int k : {4, 5, 7, 8, 9, 10, 11})
        EXPECT_EQ(w[k], 0u) << "word " << k;
    EXPECT_NE(w[6], 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(g_module->load), w[6]);
}

TEST_F(Dot11, GoldenObjectsForOneWirelessAndOneWiredInterface)
{
    EXPECT_EQ(load_fresh(), vrtest::read_file(kData + "/golden.txt"));
    EXPECT_TRUE(snmpagent::logs().empty());
    EXPECT_TRUE(snmpagent::errors().empty());
}

TEST_F(Dot11, WithinFiveSecondsTheSameRowsAreExportedWithoutReading)
{
    // Advances the shared clock and keeps the result as the base: t + 4 is still inside the guard,
    // t + 5 is the first time that reloads.
    const int64_t t = g_clock += 100;
    std::string first = load_at(t);
    ASSERT_FALSE(first.empty());
    uint32_t calls = snmpagent::ioctl_calls();
    // Changes both an ioctl answer and a file, so reading either again would show in the dump; the
    // unchanged ioctl count confirms that the rows came from memory.
    canned("[ath0]\nessid = changed\n");
    vrtest::write_file(root_file("/proc/net/dev"), "");
    EXPECT_EQ(load_at(t + 4), first);
    EXPECT_EQ(snmpagent::ioctl_calls(), calls);
    // The emptied device list has to be back before the load at t + 5, or ath0 would have no row
    // to show the new ESSID.
    restore_root();
    std::string later = load_at(t + 5);
    EXPECT_NE(later.find("\"changed\""), std::string::npos);
    EXPECT_GT(snmpagent::ioctl_calls(), calls);
    // A clock set back (GPS time) does not freeze the tables.
    canned("[ath0]\nessid = after-step\n");
    EXPECT_NE(load_at(t - 3600).find("\"after-step\""), std::string::npos);
    // The last load was at t - 3600, so any time from here on is clear of the guard for the next
    // test.
    g_clock = t + 100;
}

TEST_F(Dot11, RowsAreInInterfaceIndexOrderInEveryTable)
{
    // ath1 is appended after the existing lines but gets index 3, below ath0's 12, so file order
    // would fail the check.
    vrtest::write_file(root_file("/proc/net/dev"),
                       vrtest::read_file(kData + "/root/proc/net/dev") +
                           "  ath1: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n");
    canned("[ath1]\nname = IEEE 802.11a\nhwaddr = 02:00:00:00:01:01\nstats = 1 1 1 1 1 0\n"
           "range.freqs = 5180:6:36\nfreq = 5180:6\n");
    snmpagent::set_ifindex("ath1", 3);
    load_fresh();
    // Per table: the index sequence of its rows, in export order.
    std::vector<std::pair<std::string, std::vector<std::string>>> seen;
    // Splits each OID from the right: 1.2.840.10036.4.1.1.1.3 gives index 3 and, with the column
    // dropped, table 1.2.840.10036.4.1.1.
    for (const auto& o : snmpagent::objects()) {
        size_t dot = o.oid.rfind('.');
        std::string col = o.oid.substr(0, dot);
        std::string table = col.substr(0, col.rfind('.'));
        // Compares with the previous table only, so a table whose objects are not contiguous
        // appears twice and fails the list below.
        if (seen.empty() || seen.back().first != table)
            seen.push_back({table, {}});
        auto& ix = seen.back().second;
        std::string i = o.oid.substr(dot + 1);
        // Drops only consecutive repeats. Exporting column by column would give 3, 12, 3, 12 and
        // fail, so each row must come out whole.
        if (ix.empty() || ix.back() != i)
            ix.push_back(i);
    }
    std::vector<std::string> tables;
    for (const auto& s : seen) {
        tables.push_back(s.first);
        EXPECT_EQ(s.second, (std::vector<std::string>{"3", "12"})) << s.first;
    }
    // This is export order, not numeric order: the resource table under 3 comes after the two
    // under 4.
    EXPECT_EQ(tables, (std::vector<std::string>{
                          "1.2.840.10036.1.1.1", "1.2.840.10036.2.1.1", "1.2.840.10036.2.2.1",
                          "1.2.840.10036.4.1.1", "1.2.840.10036.4.5.1", "1.2.840.10036.3.1.2.1"}));
    auto m = by_oid();
    // The name 802.11a gives type 4, and the frequency 5180:6 matches the range entry 5180:6:36,
    // whose last number is the 36 expected next.
    EXPECT_EQ(m["1.2.840.10036.4.1.1.1.3"], "0x02 4");
    EXPECT_EQ(m["1.2.840.10036.4.5.1.1.3"], "0x02 36");
}

TEST_F(Dot11, InterfaceUnknownToTheAgentIsLoggedAndSkipped)
{
    vrtest::write_file(root_file("/proc/net/dev"),
                       vrtest::read_file(kData + "/root/proc/net/dev") +
                           "  ath1: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n");
    canned("[ath1]\nname = IEEE 802.11a\nhwaddr = 02:00:00:00:01:01\n");
    // Index 0 stands for an interface the agent does not know; ath1 keeps a valid index to show
    // that one skipped interface does not end the load.
    snmpagent::set_ifindex("ath0", 0);
    snmpagent::set_ifindex("ath1", 7);
    load_fresh();
    ASSERT_EQ(snmpagent::logs().size(), 1u);
    EXPECT_EQ(snmpagent::logs()[0],
              "main:733 load80211Structs 2 SNMP ieee802dot11.load80211Structs() - ath0 has no "
              "ifIndex\n");
    auto m = by_oid();
    EXPECT_EQ(m.count("1.2.840.10036.1.1.1.1.12"), 0u);
    EXPECT_EQ(m["1.2.840.10036.1.1.1.1.7"], "0x04 02:00:00:00:01:01");
}

// Names the agent does not know, each logged in one whole line: control
// characters escaped, one line end. A name cut by a zero byte or a line feed
// names no interface of its own; the interface after it is still served.
TEST_F(Dot11, UnknownNamesAreLoggedInOneWholeLineEach)
{
    // The zero-byte row passes its length, 12, because a plain literal would end at that byte. The
    // \x9b literals are split so that the following 1 is not taken as part of the hex escape.
    const struct {
        std::string dev;    // the /proc/net/dev lines
        std::string name;   // the interface answering the ioctls
        std::string said;   // the name as logged ("": nothing logged)
    } rows[] = {
        {"  wl\rx: 1 2\n", "wl\rx", "wl\\x0dx"},
        {"  \x1b[2J\x1b[31mred: 1 2\n", "\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},
        {"  b\\s: 1 2\n", "b\\s", "b\\\\s"},
        {"  wl\x9b" "1m: 1 2\n", "wl\x9b" "1m", "wl\\x9b1m"},
        {"  de\x7fl\x01: 1 2\n", "de\x7fl\x01", "de\\x7fl\\x01"},
        {std::string("  wl\0x: 1 2\n", 12), "wl", ""},
        {"  wl\nx: 1 2\n", "x", "x"},
    };
    for (const auto& r : rows) {
        vrtest::write_file(root_file("/proc/net/dev"),
                           r.dev + "  ath0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n");
        snmpagent::reset();
        std::string err;
        ASSERT_TRUE(snmpagent::load_canned(kData + "/canned.conf", &err)) << err;
        canned("[" + r.name + "]\nname = IEEE 802.11a\nhwaddr = 02:00:00:00:01:01\n");
        snmpagent::set_ifindex("ath0", 12);
        load_fresh();
        // Stays empty for the name cut by a zero byte, so that row also fails if anything is
        // logged.
        std::vector<std::string> want;
        if (!r.said.empty())
            want.push_back("main:733 load80211Structs 2 SNMP ieee802dot11.load80211Structs() - " +
                           r.said + " has no ifIndex\n");
        EXPECT_EQ(snmpagent::logs(), want) << r.said;
        EXPECT_EQ(by_oid().count("1.2.840.10036.1.1.1.1.12"), 1u) << r.said;
    }
}

TEST_F(Dot11, PhyTypeIsTheLastProtocolTextContained)
{
    // 802.11Ta contains both the 802.11T and the 802.11Ta text, and the later one gives 7.
    // 802.11bg contains 802.11b but not 802.11g, so it gives 2. 802.11n matches none and has no
    // column.
    struct { const char* name; const char* type; } rows[] = {
        {"IEEE 802.11-FS", "1"}, {"IEEE 802.11b", "2"},  {"IEEE 802.11-IR", "3"},
        {"IEEE 802.11a", "4"},   {"IEEE 802.11g", "5"},  {"IEEE 802.11T", "6"},
        {"IEEE 802.11Ta", "7"},  {"IEEE 802.11Tg", "8"}, {"IEEE 802.11bg", "2"},
        {"IEEE 802.11n", nullptr},
    };
    for (const auto& r : rows) {
        canned(std::string("[ath0]\nname = ") + r.name + "\n");
        load_fresh();
        auto m = by_oid();
        if (r.type) {
            EXPECT_EQ(m["1.2.840.10036.4.1.1.1.12"], std::string("0x02 ") + r.type) << r.name;
        } else {
            EXPECT_EQ(m.count("1.2.840.10036.4.1.1.1.12"), 0u) << r.name;
        }
    }
}

TEST_F(Dot11, ColumnRules)
{
    const std::string sc = "1.2.840.10036.1.1.1.", op = "1.2.840.10036.2.1.1.",
                      cnt = "1.2.840.10036.2.2.1.", ds = "1.2.840.10036.4.5.1.";
    struct Row {
        const char* name;
        const char* overrides;                    // lines for [ath0]
        std::vector<std::pair<std::string, const char*>> expect;  // nullptr: absent
    };
    // Rates are exported in units of 500 kbit/s, one byte each: 54000000 gives 108 (6c), 127500000
    // gives 255 (ff) and 1000000 gives 2, while 128000000 would need 256. In the first row, 11
    // equals 4 + 6 + 1.
    std::vector<Row> rows = {
        {"stats ioctl answers", "stats = 4 9 6 13 1 0",
         {{cnt + "3.12", "0x41 11"}, {cnt + "4.12", "0x41 13"}, {cnt + "14.12", "0x41 9"}}},
        {"fragmentation 0 left out", "frag = 0", {{op + "5.12", nullptr}}},
        {"ad hoc", "mode = 1", {{sc + "10.12", "0x02 2"}}},
        {"no access point", "ap = none", {{sc + "10.12", "0x02 3"}}},
        {"mode 7 left out", "mode = 7", {{sc + "10.12", nullptr}}},
        {"power management off", "power = 1:1", {{sc + "8.12", "0x02 1"}}},
        {"power flags without bit 0", "power = 0:2", {{sc + "8.12", "0x02 1"}}},
        {"empty ESSID left out", "essid =", {{sc + "9.12", nullptr}}},
        {"RTS from the range", "rts = none", {{op + "2.12", "0x02 2347"}}},
        {"no frequency match", "freq = 2442:6", {{ds + "1.12", nullptr}}},
        // a rate beyond the byte of 500 kbit/s units is left out, not wrapped
        {"rates past 127.5 Mbit/s left out", "range.rates = 54000000 127500000 128000000 600000000 1000000",
         {{sc + "11.12", "0x04 6c:ff:02"}}},
        {"no rate fits: no rate set", "range.rates = 600000000", {{sc + "11.12", nullptr}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        snmpagent::reset();
        std::string err;
        ASSERT_TRUE(snmpagent::load_canned(kData + "/canned.conf", &err)) << err;
        snmpagent::set_ifindex("ath0", 12);
        std::string text = "[ath0]\n";
        std::string o = r.overrides;
        // "key = none" drops the key.
        if (o.size() > 7 && o.substr(o.size() - 7) == " = none") {
            vrtest::TempDir d;
            std::string base = vrtest::read_file(kData + "/canned.conf");
            std::string key = o.substr(0, o.size() - 7);
            // The leading line feed ties the match to the start of a line, so the key is not found
            // inside a longer one.
            size_t at = base.find("\n" + key + " = ");
            ASSERT_NE(at, std::string::npos);
            // Removes the line with its own line feed but keeps the one before it: with at = 10
            // and the next line feed at 25, the 15 characters from 11 to 25 go.
            base.erase(at + 1, base.find('\n', at + 1) - at);
            vrtest::write_file(d.file("c.conf"), base);
            // The complete file was loaded above, so the agent is reset before the shortened one;
            // the index must then be set again.
            snmpagent::reset();
            ASSERT_TRUE(snmpagent::load_canned(d.file("c.conf"), &err)) << err;
            snmpagent::set_ifindex("ath0", 12);
        } else {
            canned(text + o + "\n");
        }
        load_fresh();
        auto m = by_oid();
        for (const auto& e : r.expect) {
            if (e.second) {
                EXPECT_EQ(m[e.first], e.second) << e.first;
            } else {
                EXPECT_EQ(m.count(e.first), 0u) << e.first;
            }
        }
    }
}

TEST_F(Dot11, DeviceFiles)
{
    const std::string ri = "1.2.840.10036.3.1.2.1.";
    vrtest::write_file(root_file("/usr/lib/version"), "VR.9 no line feed");
    load_fresh();
    EXPECT_EQ(by_oid()[ri + "4.12"], "0x04 \"VR.9 no line feed\"");

    // With both files gone their columns must be absent rather than empty, while column 2 of the
    // resource table keeps its text.
    ASSERT_EQ(std::remove(root_file("/usr/lib/version").c_str()), 0);
    ASSERT_EQ(std::remove(root_file("/etc/board.info").c_str()), 0);
    load_fresh();
    auto m = by_oid();
    EXPECT_EQ(m.count(ri + "3.12"), 0u);
    EXPECT_EQ(m.count(ri + "4.12"), 0u);
    EXPECT_EQ(m.count("1.2.840.10036.2.1.1.9.12"), 0u);
    EXPECT_EQ(m[ri + "2.12"], "0x04 \"Halvoren Networks, Inc.\"");
}

// A named pipe (with or without a writer), a folder or a device at any of
// the fixed paths is not read and reads as a missing file: the load
// returns at once (within the 5 s guard) with what a missing file gives.
TEST_F(Dot11, SpecialFilesAtTheFixedPathsReadAsMissing)
{
    const std::string golden = vrtest::read_file(kData + "/golden.txt");
    auto load = [&] { return vrtest::bounded_outcome([&] { return load_fresh(); }); };
    for (const char* path : {"/proc/net/dev", "/proc/net/wireless", "/etc/board.info",
                             "/usr/lib/version"}) {
        SCOPED_TRACE(path);
        const std::string file = root_file(path);
        restore_root();
        ASSERT_EQ(std::remove(file.c_str()), 0);
        // The result with the file removed is the baseline that every special kind at this path
        // must reproduce.
        const std::string missing = load();
        if (std::string(path) == "/proc/net/dev") {
            EXPECT_EQ(missing, " | ");
        } else {
            // Shows that losing this file changes the result; otherwise the comparisons below
            // would pass even if the path were never used.
            EXPECT_NE(missing, golden + " | ");
            EXPECT_NE(missing, "hung");
        }
        const std::string content = vrtest::read_file(kData + "/root" + path);
        for (vrtest::SpecialKind k : vrtest::special_kinds) {
            SCOPED_TRACE(vrtest::special_name(k));
            std::string got;
            int opens = 0;
            // False means the special file could not be set up, which is accepted for device nodes
            // only; any other kind fails the test.
            if (!vrtest::on_special(k, file, content, load, &got, &opens)) {
                ASSERT_TRUE(vrtest::is_device_node(k)) << strerror(errno);
                printf("no device node here: \"%s\" left out\n", vrtest::special_name(k));
                continue;
            }
            EXPECT_EQ(got, missing);
            // No open at all is expected, since opening a pipe for reading can block until a
            // writer comes. DevZeroLink is the one kind that expects -1 here.
            EXPECT_EQ(opens, k == vrtest::DevZeroLink ? -1 : 0) << "opened";
        }
    }
    restore_root();
    EXPECT_EQ(load_fresh(), golden);
}

TEST_F(Dot11, NoSocketKeepsTheListsAndNoDevFileEmptiesThem)
{
    std::string golden = vrtest::read_file(kData + "/golden.txt");
    ASSERT_EQ(load_fresh(), golden);
    // load_fresh clears the agent's objects, so golden output without a socket must come from the
    // lists the plug-in kept. A missing device file differs: it empties them and the load still
    // returns 0.
    snmpagent::set_socket_fails(true);
    EXPECT_EQ(load_fresh(), golden);
    ASSERT_EQ(snmpagent::logs().size(), 1u);
    EXPECT_EQ(snmpagent::logs()[0],
              "main:674 loadTables 1 SNMP ieee802dot11.loadTables() - socket open failure\n");
    snmpagent::set_socket_fails(false);
    ASSERT_EQ(std::remove(root_file("/proc/net/dev").c_str()), 0);
    EXPECT_EQ(load_fresh(), "");
}

TEST_F(Dot11, HarnessProgramPrintsTheGoldenObjects)
{
    std::string out;
    // The variable is set for the child process only, so this run reads the test data directly and
    // leaves the shared root alone.
    std::string cmd = "VORN_ROOT='" + kData + "/root' " DOT11_EMULATOR " '" DOT11_HARNESS
                      "' --canned '" + kData +
                      "/canned.conf' --ifindex eth0=2 --ifindex ath0=12 '" DOT11_PLUGIN "'";
    int rc = vrtest::run(cmd, &out);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "module ieee802dot11: The MIB module for IEEE 802.11 entities.\nload 1: 0\n" +
                       vrtest::read_file(kData + "/golden.txt"));
}

// A root that does not fit (here the data root padded with "/." to 511
// characters and one more, making a folder name that does not exist) is
// refused with one log line: nothing is read, neither the real paths nor
// the root cut to 511 characters (which would be the data root).
TEST_F(Dot11, RootThatDoesNotFitIsRefused)
{
    std::string root = kData + "/root";
    // Each "/." adds two characters, so the gap to 511 must be even; from 100 characters, one
    // slash makes 101 and 205 pairs reach 511. The starting root must not be longer than 511.
    if ((511 - root.size()) % 2)
        root += "/";
    while (root.size() < 511)
        root += "/.";
    for (const std::string& r : {root, root + "x"}) {
        std::string out;
        std::string cmd = "VORN_ROOT='" + r + "' " DOT11_EMULATOR " '" DOT11_HARNESS "' --canned '" +
                          kData + "/canned.conf' --ifindex eth0=2 --ifindex ath0=12 '" DOT11_PLUGIN "'";
        int rc = vrtest::run(cmd, &out);
        ASSERT_EQ(rc, 0) << out;
        std::string head = "module ieee802dot11: The MIB module for IEEE 802.11 entities.\n";
        // Padding with "/." does not change the folder named, so the longest accepted root still
        // gives the golden objects.
        if (r.size() == 511) {
            EXPECT_EQ(out, head + "load 1: 0\n" + vrtest::read_file(kData + "/golden.txt"));
        } else {
            EXPECT_EQ(out, head + "load 1: 0\nlog main:176 dot11_open 1 SNMP ieee802dot11 - "
                               "VORN_ROOT longer than 511 characters: refused\n");
        }
    }
}

}  // namespace
