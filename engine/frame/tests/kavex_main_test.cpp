// Engine build-up and take-down on the kernel: the order in which the
// subsystems and features start and stop in normal and factory-test mode,
// with self-prediction off, on and out of range, and with playback; the
// subsystem and feature tables; the start-up defaults of self-prediction and
// of navigation's algorithm record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "aiding_entries.h"
#include "bus_comport_double.h"
#include "engine_kernel.h"
#include "entry_call_log.h"
#include "kavex_entry_double.h"
#include "kavex_main.h"
#include "krn_signal.h"
#include "krn_trace.h"
#include "ksf_cfg.h"
#include "nav_config.h"
#include "nav_entries.h"
#include "nav_task.h"
#include "nmea.h"
#include "playback.h"
#include "protocol_package.h"
#include "qbp_bus.h"
#include "qbp_ma.h"
#include "qpos_kernel.h"
#include "qposlib.h"
#include "sapp.h"
#include "sbas_interface.h"
#include "sdb_rawdata.h"
#include "vr_test.h"

namespace {

typedef std::vector<std::string> Log;
typedef std::map<std::string, std::string> Config;

alignas(16) uint8_t g_heap[14u * 0x20000u];
alignas(16) uint8_t g_mainStack[0x4000];

// ------------------------------------------------ what the real subsystems did
// The doubles of the subsystems not built yet log their calls; before each
// entry the probe logs what the real ones (chip link, host port, storage,
// playback, the protocol packages) did since: new tasks in creation order, the package
// list when it changed, then subsystems that stopped.
std::set<std::string> g_seenTasks;
std::vector<uint16_t> g_lastPackages;

std::vector<uint16_t> package_keys() {
    PROTOCOL_create_list();
    std::vector<uint16_t> keys;
    for (LIST_NODE* n = LIST_HeadNode(&kavex_protocols); n; n = LIST_NextNode(n))
        keys.push_back(reinterpret_cast<KAVEX_PROTOCOL_PACKAGE*>(n)->key);
    return keys;
}
bool g_pgmlUp, g_maUp, g_comUp, g_navUp, g_sappUp;

bool pgml_running() { return !(PGMLSubsData.flags & PGML_F_STOP); }
bool ma_running() { return MA_subs_data.running != 0; }
bool com_running() { return g_stCOM[0].run != 0; }
bool sapp_running() { return !(SAPPSubsData.flags & SAPP_F_STOP); }
bool nav_running() { return NAV_main_data.run != 0; }

void probe_snapshot() {
    g_seenTasks.clear();
    for (int i = 0; i < QPOS_MAX_FCBS; ++i)
        if (tcbArray[i].task && tcbArray[i].name)
            g_seenTasks.insert(tcbArray[i].name);
    g_lastPackages = package_keys();
    g_pgmlUp = pgml_running();
    g_maUp = ma_running();
    g_comUp = com_running();
    g_navUp = nav_running();
    g_sappUp = sapp_running();
}

void probe() {
    for (int i = 0; i < QPOS_MAX_FCBS; ++i) {
        const QPOS_FCB& f = tcbArray[i];
        if (!f.task || !f.name || !strcmp(f.name, "kavex_main") || g_seenTasks.count(f.name))
            continue;
        g_seenTasks.insert(f.name);
        g_entryCalls.push_back(std::string("task ") + f.name);
    }
    std::vector<uint16_t> keys = package_keys();
    if (keys != g_lastPackages) {
        std::string line = "packages";
        for (uint16_t k : keys) {
            char b[8];
            snprintf(b, sizeof b, " 0x%04X", k);
            line += b;
        }
        g_entryCalls.push_back(line);
        g_lastPackages = keys;
    }
    struct { bool& was; bool now; const char* name; } subs[] = {
        {g_pgmlUp, pgml_running(), "PGML"},
        {g_maUp, ma_running(), "MA"},
        {g_comUp, com_running(), "COM"},
        {g_navUp, nav_running(), "NAV"},
        {g_sappUp, sapp_running(), "SAPP"},
    };
    for (auto& s : subs) {
        if (s.was && !s.now)
            g_entryCalls.push_back(std::string(s.name) + " stopped");
        s.was = s.now;
    }
}

void probed_main() {
    probe_snapshot();
    g_lastPackages.clear();  // the log shows the list as this start builds it
    kavex_main();
    probe();
    g_entryCalls.push_back("-- started");
}

void probed_stop() {
    probe_snapshot();
    kavex_stop();
    probe();
}

std::string g_trace;
void trace_sink(const char* t) { g_trace += t; }

// Runs the engine on the kernel with the given configuration, lets its tasks
// run, then stops it. With probed false the kernel runs kavex_main and
// kavex_stop itself.
Log run_engine(const Config& cfg, bool probed = true) {
    vrtest::TempDir dir;
    KSF_CfgOpen(0);
    KSF_CfgSetString("Kavex:KavexFlashPath", dir.file("Kavex.fsh").c_str());
    for (auto& kv : cfg)
        KSF_CfgSetString(kv.first.c_str(), kv.second.c_str());
    entry_call_log_reset();
    bus_com_reset();
    // No serial lines: the chip link and host-port tasks end or wait at
    // once instead of polling (the order of the build-up is what is shown).
    bus_com_fail_open(0, 1);
    bus_com_fail_open(1, 1);
    g_trace.clear();
    prepare_test_engine(trace_sink);
    if (probed) {
        kavex_entry_double_reset();
        g_kavexMainHook = probed_main;
        g_kavexStopHook = probed_stop;
        g_entryCallProbe = probe;
    } else {
        kavex_entry_double_uninstall();
    }
    EXPECT_EQ(QPOS_StartKernel(14, g_mainStack, sizeof g_mainStack, g_heap, sizeof g_heap, 0), 0);
    // The tasks run a while (readers poll their ports), then the stop.
    for (int i = 0; i < 5; ++i)
        QPOS_RunKernel(QPOS_RUN_SLICE, 10);
    stop_test_engine();
    kavex_entry_double_reset();
    g_entryCallProbe = nullptr;
    return g_entryCalls;
}

// The part of the log up to "-- started", and the part after it.
Log start_part(const Log& l) {
    Log out;
    for (auto& s : l) {
        if (s == "-- started")
            break;
        out.push_back(s);
    }
    return out;
}

Log stop_part(const Log& l) {
    Log out;
    bool after = false;
    for (auto& s : l) {
        if (after)
            out.push_back(s);
        after = after || s == "-- started";
    }
    return out;
}

Log cat(std::initializer_list<Log> parts) {
    Log out;
    for (auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Log kChipLink = {"task MaRecv", "task MaSend", "packages 0x0101"};
const Log kFeaturesHead = {"EXT_SBAS_activate", "EETP_activate"};
const Log kFeaturesTail = {"packages 0x0101 0x0000", "AGPS_activate",
                           "packages 0x0101 0x0000 0x0404", "GS_activate", "RAWDATA_activate"};
const Log kHostAndStorage = {"task COM", "task COM_UART", "task Sapp", "task Reclaim"};

// ------------------------------------------------ call-order tables
struct OrderCase {
    const char* name;
    Config cfg;
    Log start;
    Log stop;
};

TEST(KavexMain, StartAndStopOrderTables) {
    const Log normalStop = {"MA stopped", "COM stopped", "NAV stopped", "SAPP stopped",
                            "Stop_Subsystem_ESP"};
    const Log normalStart = cat({kChipLink, kFeaturesHead, {"ESP_activate days=3"}, kFeaturesTail,
                                 kHostAndStorage,
                                 {"Init_Subsystem_ESP", "task Nav"}});
    const Log noEspStart = cat({kChipLink, kFeaturesHead, kFeaturesTail, kHostAndStorage,
                                {"task Nav"}});
    const Log pgmlStart = cat({normalStart, {"task Pgml"}});
    const Log pgmlStop = cat({{"PGML stopped"}, normalStop});
    // Factory-test mode 1: chip link and host port with the factory-test
    // package only; storage is stopped all the same (navigation's stop
    // finds no task), the self-prediction slot is empty. (No double is called during this
    // start, so its events are seen together at its end.)
    const Log factoryStart = {"task MaRecv", "task MaSend", "task COM", "task COM_UART",
                              "packages 0x0101 0x0909"};
    const Log factoryStop = {"MA stopped", "COM stopped", "SAPP stopped"};

    const OrderCase cases[] = {
        {"normal", {}, normalStart, normalStop},
        {"factory mode 2 is a normal start", {{"Kavex:FactoryTestMode", "2"}}, normalStart,
         normalStop},
        {"factory mode 1", {{"Kavex:FactoryTestMode", "1"}}, factoryStart, factoryStop},
        {"factory mode 1 with a playback file",
         {{"Kavex:FactoryTestMode", "1"}, {"Kavex:PgmlPlaybackFile", "/tmp/x.qbp"}},
         factoryStart, factoryStop},
        {"Esp 0", {{"Kavex:Esp", "0"}}, noEspStart, normalStop},
        {"Esp 9", {{"Kavex:Esp", "9"}},
         cat({kChipLink, kFeaturesHead, {"ESP_activate days=9"}, kFeaturesTail, kHostAndStorage,
              {"Init_Subsystem_ESP", "task Nav"}}),
         normalStop},
        {"Esp 65536 is refused: the default 3", {{"Kavex:Esp", "65536"}}, normalStart, normalStop},
        {"playback key empty", {{"Kavex:PgmlPlaybackFile", ""}}, pgmlStart, pgmlStop},
        {"playback key set", {{"Kavex:PgmlPlaybackFile", "/tmp/rec.qbp"}}, pgmlStart, pgmlStop},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        Log l = run_engine(c.cfg);
        EXPECT_EQ(start_part(l), c.start);
        EXPECT_EQ(stop_part(l), c.stop);
    }
}

TEST(KavexMain, TheKernelRunsTheRealEntryAndASecondStartHasTheSamePackages) {
    // No harness entry: the kernel's start and stop tasks run kavex_main and
    // kavex_stop themselves; twice in one process.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Log l = run_engine({{"Kavex:PgmlPlaybackFile", ""}}, false);
        const Log want = {"EXT_SBAS_activate",  "EETP_activate",    "ESP_activate days=3",
                          "AGPS_activate",      "GS_activate",      "RAWDATA_activate",
                          "Init_Subsystem_ESP", "Stop_Subsystem_ESP"};
        EXPECT_EQ(l, want);
        EXPECT_TRUE(PGMLSubsData.flags & PGML_F_STOP);  // playback started and stopped
        EXPECT_EQ(package_keys(), (std::vector<uint16_t>{0x0101, 0x0000, 0x0404}));
    }
    kavex_entry_double_uninstall();
}

TEST(KavexMain, EveryStartHoldsOnlyItsOwnPackages) {
    // A record left from elsewhere, then a factory start, then a normal one.
    static KAVEX_PROTOCOL_PACKAGE stray;
    memset(&stray, 0, sizeof stray);
    stray.key = 0x0202;
    PROTOCOL_reset_list();
    PROTOCOL_add(&stray);
    run_engine({{"Kavex:FactoryTestMode", "1"}});
    EXPECT_EQ(package_keys(), (std::vector<uint16_t>{0x0101, 0x0909}));
    run_engine({});
    EXPECT_EQ(package_keys(), (std::vector<uint16_t>{0x0101, 0x0000, 0x0404}));
    PROTOCOL_add(&stray);
    run_engine({{"Kavex:FactoryTestMode", "1"}});
    EXPECT_EQ(package_keys(), (std::vector<uint16_t>{0x0101, 0x0909}));
}

// ------------------------------------------------ tables
TEST(KavexTables, SubsystemSlotsByConfiguration) {
    struct {
        Config cfg;
        KAVEX_START_OP pgml, nav, sapp, esp;
    } cases[] = {
        {{}, nullptr, create_subsystem_Navigation, create_subsystem_Storable_APP,
         create_subsystem_ESP},
        {{{"Kavex:PgmlPlaybackFile", ""}}, create_subsystem_PGML, create_subsystem_Navigation,
         create_subsystem_Storable_APP, create_subsystem_ESP},
        // Self-prediction off still fills the slot: the start tests the
        // setting, the stop calls Stop_Subsystem_ESP.
        {{{"Kavex:Esp", "0"}}, nullptr, create_subsystem_Navigation,
         create_subsystem_Storable_APP, create_subsystem_ESP},
        {{{"Kavex:FactoryTestMode", "1"}, {"Kavex:PgmlPlaybackFile", "x"}}, nullptr, nullptr,
         nullptr, nullptr},
        {{{"Kavex:FactoryTestMode", "2"}}, nullptr, create_subsystem_Navigation,
         create_subsystem_Storable_APP, create_subsystem_ESP},
        // The path must fit the 4096-byte buffer with its terminator.
        {{{"Kavex:PgmlPlaybackFile", std::string(4095, 'p')}}, create_subsystem_PGML,
         create_subsystem_Navigation, create_subsystem_Storable_APP, create_subsystem_ESP},
        {{{"Kavex:PgmlPlaybackFile", std::string(4096, 'p')}}, nullptr,
         create_subsystem_Navigation, create_subsystem_Storable_APP, create_subsystem_ESP},
    };
    for (auto& c : cases) {
        KSF_CfgOpen(0);
        for (auto& kv : c.cfg)
            KSF_CfgSetString(kv.first.c_str(), kv.second.c_str());
        memset(&kavex_subsystems, 0xA5, sizeof kavex_subsystems);  // cleared first
        Kavex_start_init();
        EXPECT_EQ(kavex_subsystems.pgml, c.pgml);
        EXPECT_EQ(kavex_subsystems.navigation, c.nav);
        EXPECT_EQ(kavex_subsystems.storableApp, c.sapp);
        EXPECT_EQ(kavex_subsystems.esp, c.esp);
        EXPECT_EQ(kavex_subsystems.dflt.ma, create_subsystem_MA);
        EXPECT_EQ(kavex_subsystems.dflt.com, create_subsystem_COM);
        EXPECT_EQ(kavex_subsystems.dflt.user1, nullptr);
        EXPECT_EQ(kavex_subsystems.dflt.user2, nullptr);
        EXPECT_EQ(kavex_subsystems.dflt.user3, nullptr);
    }
    KSF_CfgOpen(0);
}

TEST(KavexTables, DefaultFeaturesInSlotOrderLeavingTheUserSlot) {
    KSF_CfgOpen(0);
    FeatureTable t;
    memset(&t, 0, sizeof t);
    USER_default_features(&t);
    const KAVEX_START_OP want[KAVEX_FEATURE_SLOTS] = {
        activate_feature_SBAS, EETP_activate, ESP_activate,     NMEA_activate,
        AGPS_activate,         GS_activate,   activate_feature_RAWDATA, nullptr};
    for (int i = 0; i < KAVEX_FEATURE_SLOTS; ++i)
        EXPECT_EQ(t.slot[i], want[i]) << "slot " << i + 1;
    KSF_CfgSetString("Kavex:Esp", "0");
    USER_default_features(&t);
    EXPECT_EQ(t.slot[2], nullptr);
    EXPECT_EQ(t.slot[3], NMEA_activate);
    KSF_CfgOpen(0);
}

// ------------------------------------------------ self-prediction settings
TEST(KavexDefaults, SelfPredictionDaysAndPriority) {
    struct {
        const char* esp;
        const char* pri;
        uint16_t days, priority;
        int on;
    } cases[] = {
        {nullptr, nullptr, 3, 0, 1},  {"0", "5", 0, 5, 0},     {"9", "-1", 9, 19, 1},
        {"65535", "65535", 0xFFFF, 0xFFFF, 1},
        // Past 16 bits (or below 0): refused, the key's default (not its low 16 bits).
        {"65536", "70000", 3, 19, 1}, {"65537", "0x10", 3, 16, 1}, {"-1", nullptr, 3, 0, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.esp ? c.esp : "missing");
        KSF_CfgOpen(0);
        if (c.esp)
            KSF_CfgSetString("Kavex:Esp", c.esp);
        if (c.pri)
            KSF_CfgSetString("Kavex:EspPriority", c.pri);
        USER_default_features(nullptr);
        EXPECT_EQ(_ESP_days, c.days);
        EXPECT_EQ(ESP_getPriority(), c.priority);
        EXPECT_EQ(UI_isFeatureESP(), c.on);
        ESP_USER_SETUP setup;
        setup.days = 3;
        USER_SDK_ESP_init(&setup);
        EXPECT_EQ(setup.days, c.days);
        USER_SDK_ESP_init(nullptr);  // tolerated
    }
    KSF_CfgOpen(0);
}

// ------------------------------------------------ navigation's user block
TEST(KavexDefaults, AlgorithmRecordDefaultsWithoutKeys) {
    KSF_CfgOpen(0);
    CF_AL_init();
    const CF_AL_USER& u = CF_AL_data.user;
    EXPECT_EQ(u.lgf_flags, 0);
    // The two modes read 0 when their keys are missing.
    EXPECT_EQ(u.first_fix_opt, 0);
    EXPECT_EQ(u.dr_speed_limit, 0.0);
    EXPECT_EQ(u.dr_speed_decay, 0.95);
    EXPECT_EQ(u.dr_time_low, 10);
    EXPECT_EQ(u.dr_time_high, 4);
    EXPECT_EQ(u.hdop_threshold, 30);
    EXPECT_EQ(u.ura_limit, -1);
    EXPECT_EQ(CF_AL_data.lna_config, 1);
    EXPECT_EQ(CF_AL_data.channels, 12);
    EXPECT_EQ(CF_AL_data.tcxo_ppb, 500);
    EXPECT_EQ(CF_AL_data.tracker_dc_caps, -1);
    // The debug message 0x0603 kind 9 from bus port 3.
    const uint16_t* m = CF_AL_data.al_debug_msg;
    EXPECT_EQ(m[0], 0x0603);
    EXPECT_EQ(m[1] & 0x1F, 3);
    EXPECT_EQ(m[2], 13);
    EXPECT_EQ(m[3], 9);
    EXPECT_EQ(m[4], 0);
    EXPECT_EQ(m[5], 0);
    EXPECT_EQ(QPOSLIB_DBL_qbp2dbl(m + 6), 0.0);
    EXPECT_NEAR(QPOSLIB_DBL_qbp2dbl(m + 9), 0.95, 1e-9);
    EXPECT_EQ(m[12], 10);
    EXPECT_EQ(m[13], 4);
    EXPECT_EQ(m[14], 30);
    EXPECT_EQ(m[15], 0xFFFF);
}

TEST(KavexDefaults, AlgorithmUserBlockFromTheConfiguration) {
    KSF_CfgOpen(0);
    KSF_CfgSetString("Kavex:HideLGFtime", "1");
    KSF_CfgSetString("Kavex:ForceStoreLGF", "0");
    KSF_CfgSetString("Kavex:FirstFixOptStartMode", "3");
    KSF_CfgSetString("Kavex:FirstFixOptReacqMode", "3");
    KSF_CfgSetString("Kavex:DRspeedLimit", "2.5");
    KSF_CfgSetString("Kavex:DRspeedDecay", "0.5");
    KSF_CfgSetString("Kavex:DRtimeLimitLow", "70000");
    KSF_CfgSetString("Kavex:DRtimeLimitHigh", "7");
    KSF_CfgSetString("Kavex:HdopThreshold", "0");
    KSF_CfgSetString("Kavex:UraIndexLimit", "-2");
    CF_AL_init();
    const CF_AL_USER& u = CF_AL_data.user;
    EXPECT_EQ(u.lgf_flags, 0x0002);
    EXPECT_EQ(u.first_fix_opt, 0x000F);
    EXPECT_EQ(u.dr_speed_limit, 2.5);
    EXPECT_EQ(u.dr_speed_decay, 0.5);
    EXPECT_EQ(u.dr_time_low, 10);  // 70000 is past 0 to 65535: refused, the default
    EXPECT_EQ(u.dr_time_high, 7);
    EXPECT_EQ(u.hdop_threshold, 0);
    EXPECT_EQ(u.ura_limit, -1);  // -2 is below -1 to 15: refused, the default
    EXPECT_EQ(CF_AL_data.al_debug_msg[4], 0x0002);
    EXPECT_EQ(CF_AL_data.al_debug_msg[5], 0x000F);
    EXPECT_EQ(QPOSLIB_DBL_qbp2dbl(CF_AL_data.al_debug_msg + 6), 2.5);
    EXPECT_EQ(CF_AL_data.al_debug_msg[15], 0xFFFF);
    KSF_CfgOpen(0);
}

TEST(KavexDefaults, FlagBitsAndFirstFixModesKeepTheOtherBits) {
    struct {
        const char* hide;
        const char* force;
        const char* start;
        const char* reacq;
        uint16_t flagsIn, ffIn;
        uint16_t flagsOut, ffOut;
    } cases[] = {
        // Missing keys keep the two flag bits; the modes read 0.
        {nullptr, nullptr, nullptr, nullptr, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFF0},
        {"0", "0", "1", "2", 0xFFFF, 0xFFF0, 0xFFFC, 0xFFF6},
        {"1", "1", "3", "3", 0x0100, 0x1000, 0x0103, 0x100F},
        {"yes", "FALSE", "2", "1", 0x0001, 0, 0x0002, 0x0009},
        // Modes outside 1 to 3 are refused and read as their default 3,
        // the other bits kept.
        {nullptr, nullptr, "7", "5", 0, 0x8000, 0, 0x800F},
        {nullptr, nullptr, "4", "-1", 0, 0, 0, 0x000F},
        {nullptr, nullptr, "0", "0", 0, 0, 0, 0x000F},
        // No on/off value and no number as written: refused, the key's
        // default (flags off, modes 3).
        {"6", "2", nullptr, nullptr, 0x0003, 0, 0, 0},
        {"on", "01", "3x", "", 0x0003, 0x000F, 0, 0x000F},
        {"0x1G", "08", "1 2", "0b1", 0x0001, 0x0005, 0, 0x000F},
    };
    for (auto& c : cases) {
        KSF_CfgOpen(0);
        if (c.hide) KSF_CfgSetString("Kavex:HideLGFtime", c.hide);
        if (c.force) KSF_CfgSetString("Kavex:ForceStoreLGF", c.force);
        if (c.start) KSF_CfgSetString("Kavex:FirstFixOptStartMode", c.start);
        if (c.reacq) KSF_CfgSetString("Kavex:FirstFixOptReacqMode", c.reacq);
        CF_AL_USER u;
        memset(&u, 0, sizeof u);
        u.lgf_flags = c.flagsIn;
        u.first_fix_opt = c.ffIn;
        u.ura_limit = 12;
        u.dr_speed_decay = 0.25;
        USER_SDK_NAV_init(&u);
        EXPECT_EQ(u.lgf_flags, c.flagsOut) << std::hex << c.flagsIn;
        EXPECT_EQ(u.first_fix_opt, c.ffOut) << std::hex << c.ffIn;
        EXPECT_EQ(u.ura_limit, 12);  // missing keys keep the fields
        EXPECT_EQ(u.dr_speed_decay, 0.25);
    }
    USER_SDK_NAV_init(nullptr);
    KSF_CfgOpen(0);
}

}  // namespace
