// Client output against the closing of the client ports: a port that is
// being written is never deleted under the write.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "frm_port.h"
#include "ksf_cfg.h"
#include "svc_internal.h"

namespace {

// A client port kind that notes whether it was deleted while a write was
// inside it. The write lets the closing thread go and gives it time to
// finish.
struct Kind {
    int unused;
} g_kind;
std::atomic<int> g_writing{0}, g_deleted{0}, g_deletedInWrite{0};

intptr_t kind_control(void *, uint32_t code, const void *, int32_t inLen, void *, int32_t, int32_t *)
{
    switch (code) {
    case FRM_PORT_IOCTL_Create: return (intptr_t)&g_kind;
    case FRM_PORT_IOCTL_Delete:
        if (g_writing) g_deletedInWrite = 1;
        g_deleted = 1;
        return 1;
    case FRM_PORT_IOCTL_Write: {
        g_writing = 1;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (!g_deleted && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g_writing = 0;
        return inLen;
    }
    case FRM_PORT_IOCTL_IsOpened: return 1;
    default: return 0;
    }
}

TEST(ClientOutput, PortIsNotDeletedWhileItIsWritten)
{
    g_writing = g_deleted = g_deletedInWrite = 0;
    KSF_CfgOpen(0);
    ASSERT_EQ(KSF_SvcInit(), 1);
    KSF_SvcSetServiceState(KSF_SVC_ON);
    KSF_CLIENT_PORT *e = &g_KSF_Svc.vsPort[0];
    snprintf(e->szName, sizeof e->szName, "%s", "client0");
    e->hPort = FRM_PortCreate(e->szName, "test port", kind_control, nullptr);
    ASSERT_NE(e->hPort, nullptr);
    e->bCreated = 1;

    // The service closes its client ports while the engine writes.
    std::thread closer([] {
        while (!g_writing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        _KSF_CloseAllVirtualPorts();
    });
    const char text[] = "$GPGGA,,,,,,0,,,,,,,,*66\r\n";
    int32_t count = 0;
    EXPECT_EQ(KSF_SvcSerWrite(text, (int32_t)strlen(text), &count), 1);
    closer.join();
    EXPECT_EQ(count, (int32_t)strlen(text));
    EXPECT_EQ(g_deleted.load(), 1);
    EXPECT_EQ(g_deletedInWrite.load(), 0);
    EXPECT_EQ(e->bCreated, 0);

    // Once closed, the output goes nowhere (and succeeds).
    EXPECT_EQ(KSF_SvcSerWrite(text, (int32_t)strlen(text), &count), 1);
    EXPECT_EQ(count, 0);
    KSF_SvcSetServiceState(KSF_SVC_STOPPED);
    KSF_SvcDeinit();
    KSF_CfgClose();
}

}  // namespace
