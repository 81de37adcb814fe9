// Service lock, state accessors and getters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ksf_cfg.h"
#include "ksf_svc.h"
#include "krn_trace.h"
#include "vr_test.h"

namespace {

// Trace text collected for the current test; SetUp empties it, and traced() searches it.
std::vector<std::string> g_traced;
void sink(const char* text) { g_traced.push_back(text); }

// Gives every test a service that is on, stopped at the Kavex level, with a freshly opened
// configuration and a trace sink that records messages.
class SvcLock : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The sink goes in before the first service call, and the list is emptied so that text
        // from an earlier test cannot satisfy traced().
        KRN_TraceSetSink(sink);
        g_traced.clear();
        KSF_SvcSetServiceState(KSF_SVC_ON);
        g_KSF_Svc.kavexState = KSF_KAVEX_STOPPED;
        KSF_CfgClose();
        // A fatal failure here makes gtest skip the test body, so no test runs without an open
        // configuration.
        ASSERT_EQ(KSF_CfgOpen(0), 1);
    }
    void TearDown() override
    {
        KSF_SvcSetServiceState(KSF_SVC_UNINIT);
        KSF_CfgClose();
        // Detached last, so messages from the two calls above still have a receiver.
        KRN_TraceSetSink(nullptr);
    }
    bool traced(const std::string& text)
    {
        for (const auto& t : g_traced)
            if (t.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST_F(SvcLock, RefusedBeforeInit)
{
    // Undoes the state set by SetUp; lock, unlock and getters must then all answer 0.
    KSF_SvcSetServiceState(KSF_SVC_UNINIT);
    char buf[32];
    EXPECT_EQ(KSF_SvcEnterCriticalSection(), 0);
    EXPECT_EQ(KSF_SvcLeaveCriticalSection(), 0);
    EXPECT_TRUE(traced("ERROR: KSF_SvcEnterCriticalSection: the service has not been initialized\n"));
    EXPECT_EQ(KSF_SvcGetVersion(buf, sizeof buf), 0);
    EXPECT_EQ(KSF_SvcGetKavexStatus(buf, sizeof buf), 0);
    EXPECT_EQ(KSF_SvcGetConfigSetting("Kavex:A", buf, sizeof buf), 0);
}

TEST_F(SvcLock, RecursiveLockIsFreeAfterBalancedRelease)
{
    ASSERT_EQ(KSF_SvcEnterCriticalSection(), 1);
    ASSERT_EQ(KSF_SvcEnterCriticalSection(), 1);
    int busy = -1;
    // The try comes from another thread because the owner of a recursive mutex would succeed.
    // Joining at once makes busy ready to read.
    std::thread([&] { busy = pthread_mutex_trylock(&g_KSF_Svc.svcMutex); }).join();
    EXPECT_NE(busy, 0);
    EXPECT_EQ(KSF_SvcLeaveCriticalSection(), 1);
    EXPECT_EQ(KSF_SvcLeaveCriticalSection(), 1);
    // After two enters and two leaves the count is back to zero, so a foreign thread can take the
    // mutex; it must also release it for later tests.
    int got = -1;
    std::thread([&] {
        got = pthread_mutex_trylock(&g_KSF_Svc.svcMutex);
        if (got == 0) pthread_mutex_unlock(&g_KSF_Svc.svcMutex);
    }).join();
    EXPECT_EQ(got, 0);
}

TEST_F(SvcLock, TextGettersCutToTheBuffer)
{
    snprintf(g_KSF_Svc.szVersion, sizeof g_KSF_Svc.szVersion, "%s", "GML-1.2.3456");
    char buf[16];
    memset(buf, 'x', sizeof buf);
    // The version has 12 characters and needs 13 bytes. With 8 bytes the getter reports 0 but
    // still leaves the first 7 characters and a terminator.
    EXPECT_EQ(KSF_SvcGetVersion(buf, 8), 0);
    EXPECT_STREQ(buf, "GML-1.2");
    EXPECT_EQ(KSF_SvcGetVersion(buf, 13), 1);
    EXPECT_STREQ(buf, "GML-1.2.3456");
    struct {
        int (*get)(char*, uint32_t);
        char* field;
    } getters[] = {
        {KSF_SvcGetRfIc, g_KSF_Svc.szRfIc},       {KSF_SvcGetRfMode, g_KSF_Svc.szRfMode},
        {KSF_SvcGetRfXcs, g_KSF_Svc.szRfXcs},     {KSF_SvcGetTcxoPpb, g_KSF_Svc.szTcxoPpb},
        {KSF_SvcGetTCXOFrq, g_KSF_Svc.szTcxoFreq},
    };
    for (auto& g : getters) {
        snprintf(g.field, 32, "%s", "text");
        EXPECT_EQ(g.get(buf, sizeof buf), 1);
        EXPECT_STREQ(buf, "text");
    }
    EXPECT_EQ(KSF_SvcGetVersion(buf, 0), 0);
}

TEST_F(SvcLock, KavexStatusText)
{
    char buf[32];
    g_KSF_Svc.szUtcTime[0] = '\0';
    g_KSF_Svc.bySatellites = 0;
    g_KSF_Svc.wBestSnr = 0;
    // SetUp left the state at KSF_KAVEX_STOPPED, printed as 15; the empty time leaves nothing
    // between the first two commas.
    EXPECT_EQ(KSF_SvcGetKavexStatus(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "15,,0,0");
    g_KSF_Svc.kavexState = 3;
    snprintf(g_KSF_Svc.szUtcTime, sizeof g_KSF_Svc.szUtcTime, "%s", "123519.00");
    g_KSF_Svc.bySatellites = 8;
    g_KSF_Svc.wBestSnr = -5;
    EXPECT_EQ(KSF_SvcGetKavexStatus(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "3,123519.00,8,-5");
    // Five bytes hold four characters and the terminator, so the text is cut to "3,12" and the
    // result is 0.
    EXPECT_EQ(KSF_SvcGetKavexStatus(buf, 5), 0);
    EXPECT_STREQ(buf, "3,12");
}

TEST_F(SvcLock, ConfigSettingForClients)
{
    char buf[8];
    KSF_CfgSetString("Kavex:Short", "abc");
    KSF_CfgSetString("Kavex:Long", "abcdefgh");
    EXPECT_EQ(KSF_SvcGetConfigSetting("Kavex:Short", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "abc");
    // Unlike the text getters, a setting that does not fit (8 characters need 9 bytes) must leave
    // the buffer untouched, which the fill makes visible.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(KSF_SvcGetConfigSetting("Kavex:Long", buf, sizeof buf), 0);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(KSF_SvcGetConfigSetting("Kavex:Missing", buf, sizeof buf), 0);
    EXPECT_EQ(KSF_SvcGetConfigSetting(nullptr, buf, sizeof buf), 0);
    EXPECT_EQ(KSF_SvcGetConfigSetting("Kavex:Short", buf, 0), 0);
    for (int32_t off : {KSF_SVC_OFF, KSF_SVC_STOPPED}) {
        KSF_SvcSetServiceState(off);
        // The trace list is emptied after the state change, so only messages of this pass are
        // searched.
        g_traced.clear();
        EXPECT_EQ(KSF_SvcGetConfigSetting("Kavex:Short", buf, sizeof buf), 0);
        char want[128];
        snprintf(want, sizeof want,
                 "ERROR: KSF_SvcGetConfigSetting: failed; Service state is not active. current service state=<%d>\n",
                 int(off));
        EXPECT_TRUE(traced(want));
    }
}

}  // namespace
