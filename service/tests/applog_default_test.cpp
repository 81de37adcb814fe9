// Application log used before it is set up: the default path below VORN_ROOT.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "applog.h"
#include "krn_trace.h"
#include "vr_test.h"

namespace {

std::vector<std::string> g_traced;
void sink(const char* text) { g_traced.push_back(text); }

TEST(AppLogDefault, LineBeforeInitGoesToTheDefaultFileWithoutName)
{
    // The log's default path is below the runner's root, read once: a
    // repeated run starts on an empty log and before the init again.
    const char* env = getenv("VORN_ROOT");
    ASSERT_NE(env, nullptr);
    const std::string log0 = std::string(env) + "/var/log/Kavex.log";
    vrtest::run("mkdir -p '" + std::string(env) + "/var/log' && rm -f '" + log0 + "'");
    KSF_LogMsgDeinit();
    g_traced.clear();
    KRN_TraceSetSink(sink);
    KSF_LogMsg("INFO: early\n");
    KRN_TraceSetSink(nullptr);
    ASSERT_FALSE(g_traced.empty());
    EXPECT_EQ(g_traced.front(), "WARNING: KSF_LogMsg: called before KSF_LogMsgInit\n");
    std::string log = vrtest::read_file(log0);
    // "yy/mm/dd hh:mm:ss: INFO: early\n", no application name.
    ASSERT_EQ(log.size(), 19u + 12u) << log;
    EXPECT_EQ(log.substr(17), ": INFO: early\n");
    EXPECT_EQ(log[2], '/');
    EXPECT_EQ(log[8], ' ');
    // A later init without a path keeps the default path.
    KSF_LogMsgInit(nullptr, "KavexSvc");
    KSF_LogMsg("x\n");
    EXPECT_NE(vrtest::read_file(log0).find(": KavexSvc: x\n"), std::string::npos);
    KSF_LogMsgInit(nullptr, "");
    KSF_LogMsgDeinit();
}

}  // namespace
