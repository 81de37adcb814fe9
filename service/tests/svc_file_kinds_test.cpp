// Files the service opens by a configured or fixed path, with something
// else than a regular file there: each call returns at once, says it in one
// line naming the path and what is there, and leaves the thing as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "applog.h"
#include "ee_file.h"
#include "ini_dict.h"
#include "krn_clock.h"
#include "krn_trace.h"
#include "ksf_cfg.h"
#include "ksf_sys.h"
#include "svc_internal.h"
#include "vr_file_kinds.h"
#include "vr_hang_guard.h"
#include "vr_test.h"

namespace {

int get_fixed(int64_t* sec)
{
    *sec = 1700000000;  // 2023-11-14 22:13:20 UTC
    return 0;
}
const KRN_SYSCLOCK_OPS k_fixed = {get_fixed, nullptr};

void to_stdout(const char* text) { fputs(text, stdout); }

struct Site {
    const char* name;
    std::string (*path)(const vrtest::TempDir& d);  // where the thing is planted
    void (*call)(const vrtest::TempDir& d, const std::string& path);
    bool creates;   // a file it writes: a link to a regular file is refused too
    int lines;      // lines naming the path: in the application log, or (-1) on the trace
    bool terminal;  // a terminal belongs there: a device is opened to be asked
    const char* after = ":";   // what follows the path in the line
};

std::string app_log(const vrtest::TempDir& d) { return d.file("app.log"); }

const Site k_sites[] = {
    {"configuration file", [](const vrtest::TempDir& d) { return d.file("Kavex.ini"); },
     [](const vrtest::TempDir&, const std::string& p) {
         if (ini_load(p.c_str()) != nullptr) printf("loaded\n");
         // The daemon says why in the application log.
         KSF_LogMsgF("%s\n", ini_load_error());
     },
     false, 1, false},
    {"application log", [](const vrtest::TempDir& d) { return d.file("Kavex.log"); },
     [](const vrtest::TempDir&, const std::string& p) {
         KSF_LogMsgInit(p.c_str(), nullptr);
         KSF_LogMsg("INFO: one\n");
         KSF_LogMsg("INFO: two\n");
     },
     false, -1, false},
    {"image file (checked image)", [](const vrtest::TempDir& d) { return d.file("Kavex.img"); },
     [](const vrtest::TempDir&, const std::string& p) {
         if (KSF_SysProcessImage(p.c_str(), 0) != 0) printf("read\n");
         if (KSF_SysProcessImage(p.c_str(), 0) != 0) printf("read\n");   // a retried boot
     },
     false, 1, false},
    {"image file (older chip)", [](const vrtest::TempDir& d) { return d.file("Kavex.img"); },
     [](const vrtest::TempDir&, const std::string& p) {
         if (_ksfsys_downloadFile(p.c_str()) != -1) printf("sent\n");
     },
     false, 1, false},
    {"NMEA log folder probe", [](const vrtest::TempDir& d) { return d.file("logs/.probe"); },
     [](const vrtest::TempDir& d, const std::string&) {
         g_KSF_Svc.cfgBits = KSF_CFG_LOGNMEA;
         snprintf(g_KSF_Svc.szLogFolder, sizeof g_KSF_Svc.szLogFolder, "%s", d.file("logs").c_str());
         _KSF_NmeaLogStart();
         _KSF_NmeaLogStop();
     },
     true, 1, false},
    {"NMEA log file", [](const vrtest::TempDir& d) { return d.file("logs/231114221320.nmea"); },
     [](const vrtest::TempDir& d, const std::string&) {
         g_KSF_Svc.cfgBits = KSF_CFG_LOGNMEA;
         g_KSF_Svc.dwNmeaLogSplit = 0;
         snprintf(g_KSF_Svc.szLogFolder, sizeof g_KSF_Svc.szLogFolder, "%s", d.file("logs").c_str());
         _KSF_NmeaLogStart();
         const char gga[] = "$GPGGA,1,2*00\r\n";
         KSF_SvcUpdateKavexStatus(gga, int(sizeof gga - 1));
         _KSF_NmeaLogStop();
     },
     true, 1, false},
    {"protocol debug output", [](const vrtest::TempDir& d) { return d.file("debug.qbp"); },
     [](const vrtest::TempDir&, const std::string& p) {
         KSF_CfgSetString("Kavex:LogQbp", "0");
         KSF_CfgSetString("Kavex:DebugQbpFile", p.c_str());
         KSF_CfgSetString("Kavex:PgmlPlaybackFile", "x");   // opened at once
         _KSF_QbpLogStart();
         _KSF_QbpLogStop();
     },
     true, 1, true},
    {"trace file", [](const vrtest::TempDir& d) { return d.file("trace.txt"); },
     [](const vrtest::TempDir&, const std::string& p) {
         if (KRN_TraceConfig(0, 0, p.c_str()) == 0) printf("opened\n");
         KRN_Trace("INFO: traced\n");
         KRN_TraceConfig(0, 0, nullptr);
     },
     true, -1, false, "':"},
    {"extended-ephemeris file", [](const vrtest::TempDir& d) { return d.file("ee.bin"); },
     [](const vrtest::TempDir&, const std::string& p) {
         KSF_CfgSetString("Kavex:EEFileFullName", p.c_str());
         if (EEF_FileOpen() == 0) printf("opened\n");
     },
     false, 0, false},
};

// The words for what a case planted, as the line says them.
std::string kind_words(vrtest::SpecialKind k, bool link)
{
    std::string w;
    switch (k) {
    case vrtest::LonePipe:
    case vrtest::FedPipe: w = "a named pipe"; break;
    case vrtest::Folder: w = "a folder"; break;
    case vrtest::Socket: w = "a socket"; break;
    case vrtest::RegularFile: w = "a regular file"; break;
    default: w = "a character device"; break;
    }
    return link || k == vrtest::DevZeroLink ? "a symbolic link to " + w : w;
}

int count_lines(const std::string& text, const std::string& a, const std::string& b)
{
    int n = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) n++;
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return n;
}

// Every kind at every site, at the path itself and through a link: the call
// returns, one line names the path and what is there, and nothing planted
// is opened, read or changed.
TEST(ServiceFileKinds, EverySiteRefusesAtOnceWithOneLine)
{
    for (const Site& s : k_sites) {
        for (vrtest::SpecialKind k : vrtest::every_kind) {
            for (bool link : {false, true}) {
                if (k == vrtest::RegularFile && (!link || !s.creates)) continue;
                SCOPED_TRACE(std::string(s.name) + ", " + vrtest::special_case(k, link));
                vrtest::TempDir d;
                ASSERT_EQ(mkdir(d.file("logs").c_str(), 0755), 0);
                const std::string path = s.path(d);
                vrtest::Special p = vrtest::plant_special_at(path, k, link);
                if (!p.made) continue;
                const std::string target = link ? path + "~" : path;
                int watch = k == vrtest::DevZeroLink || (s.terminal && vrtest::is_device(k))
                                ? -1 : vrtest::watch_opens(target);
                vrtest::Bounded b = vrtest::run_bounded([&]() {
                    KRN_ClockSetSystemOps(&k_fixed);
                    KRN_TraceSetSink(to_stdout);
                    KSF_CfgOpen(0);
                    KSF_LogMsgInit(app_log(d).c_str(), "KavexSvc");
                    s.call(d, path);
                    fflush(stdout);
                    return 0;
                });
                ASSERT_TRUE(b.ended) << "hung";
                EXPECT_EQ(b.status, 0) << b.out;
                for (const char* done : {"loaded\n", "read\n", "sent\n", "opened\n"})
                    EXPECT_EQ(b.out.find(done), std::string::npos) << b.out;
                const std::string said = s.lines < 0 ? b.out : vrtest::read_file(app_log(d));
                const int want = s.lines < 0 ? 1 : s.lines;
                EXPECT_EQ(count_lines(said, path + s.after, kind_words(k, link) + " is there") +
                              count_lines(said, kind_words(k, link) + " is at " + path, ""),
                          want)
                    << said;
                // Left as it was.
                if (watch >= 0) {
                    EXPECT_EQ(vrtest::opens_seen(watch), 0) << "the planted thing was opened";
                    close(watch);
                }
                if (p.peer >= 0) {
                    EXPECT_EQ(vrtest::left_in_pipe(p), "text");
                }
                struct stat st;
                EXPECT_EQ(lstat(path.c_str(), &st), 0) << "removed";
                if (link || k == vrtest::DevZeroLink) {
                    EXPECT_TRUE(S_ISLNK(st.st_mode));
                }
                if (k == vrtest::RegularFile) {
                    EXPECT_EQ(vrtest::read_file(target), "text");
                }
            }
        }
    }
}

// The log's cut copy with something else at its name: said once, the thing
// left alone, and the log still kept within its bound.
TEST(ServiceFileKinds, TrimFileRefusedKeepsTheLogBounded)
{
    std::string filler;
    for (int i = 0; filler.size() < 65500; i++) filler += "line " + std::to_string(100000 + i) + " of the filler\n";
    for (vrtest::SpecialKind k : vrtest::every_kind) {
        for (bool link : {false, true}) {
            if (k == vrtest::RegularFile && !link) continue;
            SCOPED_TRACE(vrtest::special_case(k, link));
            vrtest::TempDir d;
            const std::string log = d.file("Kavex.log"), trim = log + ".trim";
            vrtest::write_file(log, filler);
            vrtest::Special p = vrtest::plant_special_at(trim, k, link);
            if (!p.made) continue;
            const std::string target = link ? trim + "~" : trim;
            int watch = k == vrtest::DevZeroLink ? -1 : vrtest::watch_opens(target);
            vrtest::Bounded b = vrtest::run_bounded([&]() {
                KRN_ClockSetSystemOps(&k_fixed);
                KRN_TraceSetSink(to_stdout);
                KSF_LogMsgInit(log.c_str(), "KavexSvc");
                // Two trims: the refusal is said once.
                for (int i = 0; i < 2; i++) {
                    KSF_LogMsg(("INFO: " + std::string(200, 'y') + "\n").c_str());
                    for (int j = 0; j < 800; j++) KSF_LogMsg(("INFO: filler " + std::to_string(j) + "\n").c_str());
                }
                KSF_LogMsg("INFO: last\n");
                fflush(stdout);
                return 0;
            });
            ASSERT_TRUE(b.ended) << "hung";
            struct stat st;
            ASSERT_EQ(lstat(log.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode)) << "the log replaced";
            const std::string text = vrtest::read_file(log);
            EXPECT_LE(text.size(), 65536u);
            EXPECT_EQ(text.substr(text.size() - 11), "INFO: last\n");
            EXPECT_EQ(text.compare(0, 9, "23/11/14 "), 0) << "a whole line first";
            // Every line is on the trace too: the one said, which a later trim
            // may have cut from the log.
            EXPECT_EQ(count_lines(b.out, trim + ":", kind_words(k, link) + " is there"), 1);
            if (watch >= 0) {
                EXPECT_EQ(vrtest::opens_seen(watch), 0) << "the planted thing was opened";
                close(watch);
            }
            if (p.peer >= 0) {
                EXPECT_EQ(vrtest::left_in_pipe(p), "text");
            }
            if (k == vrtest::RegularFile) {
                EXPECT_EQ(vrtest::read_file(target), "text");
            }
        }
    }
}

}  // namespace
