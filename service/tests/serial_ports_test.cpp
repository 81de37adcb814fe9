// Engine serial port objects driven from kernel tasks: line mode over a
// pseudo-terminal pair, service mode with the inject ring and the service's
// client ports (capture ports of the test), wake-ups through ServiceSerialPorts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

#include "../../engine/runtime/tests/frm_pty_pair.h"
#include "../../engine/runtime/tests/frm_trace_capture.h"
#include "ksf_cfg.h"
#include "kavex_entry_double.h"
#include "krn_clock.h"
#include "krn_signal.h"
#include "svc_capture_ports.h"
#include "qpos_kernel.h"
#include "serial_ports.h"
#include "vr_test.h"

namespace {

constexpr uint32_t kHeap = 14u * 0x10000u;
alignas(16) uint8_t g_heap[kHeap];
alignas(16) uint8_t g_mainStack[0x8000];

std::atomic<bool> g_done{false};
std::string g_slave;                 // chip line device for object 1
QPOS_COM_PORT *g_port = nullptr;
std::atomic<int> g_step{0};          // progress of the task, watched by the test thread
int g_result = 99;
uint8_t g_buf[4200];

class EnginePorts : public ::testing::Test {
protected:
    void SetUp() override
    {
        ports_service_double_reset();
        KSF_CfgOpen(0);
        kavex_entry_double_reset();
        TraceCapture::clear();
        KRN_ClockSetReal();
        KRN_GetSignals(nullptr);
        l_hUART1 = -1;
        l_tszUART1[0] = 0;
        l_tszUART2[0] = 0;
        g_done = false;
        g_step = 0;
        g_result = 99;
        g_port = nullptr;
        memset(g_buf, 0xAA, sizeof g_buf);
        QPOS_Init();
        fdsBefore = vrtest::open_fd_count();
    }
    void TearDown() override
    {
        for (auto &p : serialPorts)
            while (p.openCount > 0) QPOS_CloseCom(&p);
        QPOS_Release();
        KRN_GetSignals(nullptr);
        kavex_entry_double_reset();
    }
    // Runs the kernel with `main` as its first task until the task sets
    // g_done; other threads reach it only through the signal word.
    bool Run(void (*main)(void), int ms = 10000)
    {
        g_kavexMainHook = main;
        if (QPOS_StartKernel(14, g_mainStack, sizeof g_mainStack, g_heap, kHeap, 0) != 0) return false;
        std::atomic<bool> stop{false};
        std::thread ticker([&] {
            while (!stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                KRN_SetSignal(0x1);   // lets the blocking pass check the deadline
            }
        });
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!g_done && std::chrono::steady_clock::now() < end) {
            QPOS_RunKernel(QPOS_RUN_UNTIL_IDLE, 0);
            if (g_done) break;
            ProcessSignals(1);
        }
        stop = true;
        ticker.join();
        return g_done;
    }
    TraceCapture trace;
    int fdsBefore = 0;
};

// ---- line mode -------------------------------------------------------------------

void LineModeTask()
{
    g_port = QPOS_OpenCom(1);
    if (!g_port) { g_done = true; return; }
    EXPECT_EQ(g_port->mode, QPOS_COM_MODE_LINE);
    EXPECT_EQ(g_port->txBit, 0x40000u);
    EXPECT_EQ(g_port->rxBit, 0x80000u);
    EXPECT_EQ(QPOS_SetComSpeed(g_port, 115200), 0);
    EXPECT_EQ(QPOS_WriteCom(g_port, "hello", 5, 0), 0);
    EXPECT_EQ(QPOS_WriteCom(g_port, "\x01\x02\x03\x04", 4, QPOS_COM_SWAP), 0);
    EXPECT_EQ(QPOS_WriteCom(g_port, "abc", 0, 0), -1);
    EXPECT_EQ(QPOS_WriteCom(g_port, g_buf, 4097, 0), -1);
    EXPECT_EQ(QPOS_WriteCom(g_port, "abc", 3, QPOS_COM_SWAP), -1);
    g_step = 1;
    // Six bytes that arrive in two bursts while the task waits.
    g_result = QPOS_ReadCom(g_port, g_buf, 6, 0);
    g_step = 2;
    // One byte with the pair swap: 0 first, then the byte.
    uint8_t one[2] = {0x55, 0x55};
    EXPECT_EQ(QPOS_ReadCom(g_port, one, 1, QPOS_COM_SWAP), 0);
    EXPECT_EQ(one[0], 0);
    EXPECT_EQ(one[1], 'Z');
    // An odd length stores a 0 after the data.
    uint8_t three[4] = {9, 9, 9, 9};
    EXPECT_EQ(QPOS_ReadCom(g_port, three, 3, 0), 0);
    EXPECT_EQ(std::string((char *)three, 4), std::string("xyz\0", 4));
    EXPECT_EQ(QPOS_CloseCom(g_port), 0);
    EXPECT_EQ(QPOS_ReadCom(g_port, three, 3, 0), -1);
    g_done = true;
}

TEST_F(EnginePorts, LineModeOnTheChipLine)
{
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    pty.setNonBlocking();
    KSF_CfgSetString("Kavex:ReceiverComPortName", pty.slave.c_str());
    std::thread peer([&] {
        WaitFor([] { return g_step >= 1; });
        usleep(30000);
        EXPECT_EQ(write(pty.master, "abc", 3), 3);
        usleep(30000);
        EXPECT_EQ(write(pty.master, "def", 3), 3);
        WaitFor([] { return g_step >= 2; });
        EXPECT_EQ(write(pty.master, "Z", 1), 1);
        usleep(30000);
        EXPECT_EQ(write(pty.master, "xyz", 3), 3);
    });
    EXPECT_TRUE(Run(LineModeTask));
    peer.join();
    EXPECT_EQ(g_result, 0);
    EXPECT_EQ(std::string((char *)g_buf, 6), "abcdef");
    EXPECT_EQ(pty.readMaster(9), std::string("hello\x02\x01\x04\x03"));
    EXPECT_EQ(TraceCapture::count("INFO: QPOS_CloseCom(dev->id = 1)\n"), 1);
    pty.closeMaster();
    EXPECT_EQ(vrtest::open_fd_count(), fdsBefore);
}

QPOS_TASK g_closer;

void CloserTask()
{
    g_step = 1;
    EXPECT_EQ(QPOS_CloseCom(g_port), 0);
}

void BlockedReaderTask()
{
    g_port = QPOS_OpenCom(1);
    if (!g_port) { g_done = true; return; }
    QPOS_CreateTask(&g_closer, "closer", CloserTask, 10, 0);
    g_result = QPOS_ReadCom(g_port, g_buf, 4, 0);
    g_done = true;
}

TEST_F(EnginePorts, ClosingWakesABlockedReader)
{
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    KSF_CfgSetString("Kavex:ReceiverComPortName", pty.slave.c_str());
    EXPECT_TRUE(Run(BlockedReaderTask));
    EXPECT_EQ(g_step, 1);
    EXPECT_EQ(g_result, -1);
}

void LostLineTask()
{
    g_port = QPOS_OpenCom(1);
    if (!g_port) { g_done = true; return; }
    g_step = 1;
    g_result = QPOS_ReadCom(g_port, g_buf, 4, 0);
    // The line is gone: writes succeed without effect, reads wait until the
    // object is closed.
    EXPECT_EQ(QPOS_WriteCom(g_port, "gone", 4, 0), 0);
    QPOS_CreateTask(&g_closer, "closer", CloserTask, 10, 0);
    EXPECT_EQ(QPOS_ReadCom(g_port, g_buf, 4, 0), -1);
    EXPECT_EQ(g_step, 1);
    g_done = true;
}

TEST_F(EnginePorts, LostLineWakesTheReaderWithAFailure)
{
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    KSF_CfgSetString("Kavex:ReceiverComPortName", pty.slave.c_str());
    std::thread peer([&] {
        WaitFor([] { return g_step >= 1; });
        usleep(30000);
        g_step = 0;
        pty.closeMaster();
    });
    EXPECT_TRUE(Run(LostLineTask));
    peer.join();
    EXPECT_EQ(g_result, -1);
}

void OpenRefusalsTask()
{
    EXPECT_EQ(QPOS_OpenCom(3), nullptr);
    EXPECT_EQ(QPOS_OpenCom(-1), nullptr);
    EXPECT_EQ(QPOS_OpenCom(1), nullptr);   // no chip line configured
    EXPECT_EQ(QPOS_OpenCom(2), nullptr);
    EXPECT_EQ(QPOS_CloseCom(nullptr), -1);
    EXPECT_EQ(QPOS_SetComSpeed(nullptr, 9600), -1);
    EXPECT_EQ(QPOS_WriteCom(nullptr, "x", 1, 0), -1);
    uint8_t b[2] = {7, 7};
    EXPECT_EQ(QPOS_ReadCom(nullptr, b, 2, 0), -1);
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(QPOS_UART_settask(nullptr, 6, 0x200, &kavex_task), -1);
    g_done = true;
}

TEST_F(EnginePorts, OpenRefusals)
{
    g_portsSvcChipLineHeld = 1;   // the service holds the line: no name is read
    KSF_CfgSetString("Kavex:ReceiverComPortName", "/dev/null");
    EXPECT_TRUE(Run(OpenRefusalsTask));
    EXPECT_STREQ(l_tszUART1, "");
}

// ---- service mode ------------------------------------------------------------------

void ServiceModeTask()
{
    g_port = QPOS_OpenCom(0);
    if (!g_port) { g_done = true; return; }
    EXPECT_EQ(g_port->mode, QPOS_COM_MODE_SERVICE);
    EXPECT_EQ(QPOS_SetComSpeed(g_port, 4800), 0);
    EXPECT_EQ(QPOS_UART_settask(g_port, 6, 0x200, &kavex_task), 0);
    EXPECT_EQ(QPOS_UART_settask(g_port, 2, 0x200, &kavex_task), -1);
    EXPECT_EQ(QPOS_WriteCom(g_port, "$GPGGA,1*00\r\n", 13, 0), 0);
    g_portsSvcWriteResult = 0;
    EXPECT_EQ(QPOS_WriteCom(g_port, "x", 1, 0), -1);
    g_portsSvcWriteResult = 1;
    // Injected commands come before what clients send.
    ports_service_double_add_input("CLIENT");
    EXPECT_EQ(KSF_SysSendNMEA("$PQLM,A*cc\r\n"), 0);
    EXPECT_EQ(QPOS_ReadCom(g_port, g_buf, 18, 0), 0);
    EXPECT_EQ(std::string((char *)g_buf, 18), "$PQLM,A*cc\r\nCLIENT");
    g_step = 1;
    // Nothing waiting: the task sleeps until the service injects.
    g_result = QPOS_ReadCom(g_port, g_buf, 8, 0);
    g_step = 2;
    g_done = true;
}

TEST_F(EnginePorts, ServiceModeInjectFirstAndWakeUp)
{
    KRN_SetNmeaPortName("/nonexistent/nmea0");
    EXPECT_EQ(KSF_SysSendNMEA("early"), -1);   // not open yet
    EXPECT_EQ(KSF_SysNotifyRxChar(), -1);
    std::thread service([] {
        WaitFor([] { return g_step >= 1; });
        usleep(50000);
        EXPECT_EQ(KSF_SysSendNMEA("$PQLM,B*"), 0);
    });
    EXPECT_TRUE(Run(ServiceModeTask));
    service.join();
    EXPECT_EQ(g_result, 0);
    EXPECT_EQ(std::string((char *)g_buf, 8), "$PQLM,B*");
    EXPECT_EQ(ports_service_double_written(), "$GPGGA,1*00\r\nx");
    EXPECT_EQ(g_portsSvcPurges, 1);
    EXPECT_EQ(g_portsSvcLockOrderViolations, 0);
}

void RingTask()
{
    g_port = QPOS_OpenCom(0);
    if (!g_port) { g_done = true; return; }
    std::string big(4095, 'r');
    EXPECT_EQ(KSF_SysSendNMEA(big.c_str()), 0);
    EXPECT_EQ(KSF_SysSendNMEA("1"), -1);
    EXPECT_EQ(QPOS_ReadCom(g_port, g_buf, 100, 0), 0);
    std::string hundred(100, 'h');
    EXPECT_EQ(KSF_SysSendNMEA(hundred.c_str()), 0);
    EXPECT_EQ(KSF_SysSendNMEA("1"), -1);
    // The ring wraps: what comes out is what went in, in order.
    EXPECT_EQ(QPOS_ReadCom(g_port, g_buf, 4095, 0), 0);
    EXPECT_EQ(std::string((char *)g_buf, 4095), big.substr(100) + hundred);
    EXPECT_EQ(g_buf[4095], 0);   // pad after an odd length
    EXPECT_EQ(g_port->ringRead, g_port->ringWrite);
    g_done = true;
}

TEST_F(EnginePorts, InjectRingHolds4095Bytes)
{
    KRN_SetNmeaPortName("/nonexistent/nmea0");
    EXPECT_TRUE(Run(RingTask));
    EXPECT_EQ(TraceCapture::count("\nERROR: KavexSendNmea() virtual serial port 0 buffer would overflow, ignoring command\n\n"), 2);
}

// A read with the gap flag gives up when the input stops (engine clock);
// what it took is dropped and later input is read as usual.
uint32_t g_gapWaited = 0;
void GapTask()
{
    g_port = QPOS_OpenCom(0);
    if (!g_port) { g_done = true; return; }
    ports_service_double_add_input("#!");
    EXPECT_EQ(KSF_SysSendNMEA("GS"), 0);
    uint32_t start = QPOS_getms();
    g_result = QPOS_ReadCom(g_port, g_buf, 12, QPOS_COM_GAP);
    g_gapWaited = QPOS_getms() - start;
    EXPECT_EQ(LIST_HeadNode(&timerList), nullptr);   // its timer is gone
    // Bytes that keep coming complete the read.
    ports_service_double_add_input("$PQLM");
    EXPECT_EQ(QPOS_ReadCom(g_port, g_buf, 5, QPOS_COM_GAP), 0);
    EXPECT_EQ(std::string((char *)g_buf, 5), "$PQLM");
    g_done = true;
}

TEST_F(EnginePorts, GapFlagEndsAReadWhoseInputStopped)
{
    KRN_SetNmeaPortName("/nonexistent/nmea0");
    KRN_ClockSetFake(50000);   // idle time passes at once
    EXPECT_TRUE(Run(GapTask));
    KRN_ClockSetReal();
    EXPECT_EQ(g_result, QPOS_COM_TIMEOUT);
    EXPECT_GE(g_gapWaited, (uint32_t)QPOS_COM_GAP_MS);
}

// A second client port: its input is a string of the test.
std::string g_inputB;
int g_kindB;
FRM_PORT_HANDLE g_handleB;
intptr_t client_b_control(void *, uint32_t code, const void *, int32_t, void *out, int32_t outSize,
                          int32_t *outCount)
{
    if (code != FRM_PORT_IOCTL_Read) return 1;
    int32_t n = outSize < (int32_t)g_inputB.size() ? outSize : (int32_t)g_inputB.size();
    if (n > 0) memcpy(out, g_inputB.data(), (size_t)n);
    g_inputB.erase(0, (size_t)n);
    if (outCount) *outCount = n;
    return n;
}

// Client A (the input pipe) starts an assistance frame; client B (read
// first when nothing is held) sends a command meanwhile.  The frame's reads
// take only A's bytes and B's command waits whole in its port.
const char kFrameHead[] = "\x23\x21\x47\x53\x4d\x41\x0d\x00\x64\x2a\x07\x0d";
const char kCommandB[] = "$PQLM,VERSION\r\n";
void HoldTask()
{
    g_port = QPOS_OpenCom(0);
    if (!g_port) { g_done = true; return; }
    ports_service_double_add_input(std::string(kFrameHead, sizeof kFrameHead - 1));
    EXPECT_EQ(QPOS_ReadCom(g_port, g_buf, 1, 0), 0);   // the first octet, from A
    EXPECT_EQ(g_buf[0], '#');
    g_inputB = kCommandB;
    EXPECT_EQ(QPOS_ReadCom(g_port, g_buf, 7, QPOS_COM_GAP), 0);
    EXPECT_EQ(std::string((char *)g_buf, 7), std::string(kFrameHead + 1, 7));
    EXPECT_EQ(g_inputB, kCommandB);
    // A stops: the read that waits for the frame's rest times out, B untouched.
    EXPECT_EQ(QPOS_ReadCom(g_port, g_buf, 10, QPOS_COM_GAP), QPOS_COM_TIMEOUT);
    EXPECT_EQ(std::string((char *)g_buf, 4), std::string(kFrameHead + 8, 4));
    EXPECT_EQ(g_inputB, kCommandB);
    // The frame dropped, the next read takes B's command whole.
    EXPECT_EQ(QPOS_ReadCom(g_port, g_buf, sizeof kCommandB - 1, 0), 0);
    EXPECT_EQ(std::string((char *)g_buf, sizeof kCommandB - 1), kCommandB);
    g_done = true;
}

TEST_F(EnginePorts, HeldFrameReadTakesOnlyItsClientsInput)
{
    KRN_SetNmeaPortName("/nonexistent/nmea0");
    KRN_ClockSetFake(50000);   // idle time passes at once
    memset(&g_handleB, 0, sizeof g_handleB);
    g_handleB.magic = FRM_PORT_MAGIC;
    g_handleB.kind = &g_kindB;
    g_handleB.ioControl = client_b_control;
    KSF_CLIENT_PORT *b = &g_KSF_Svc.vsPort[0];
    b->bCreated = 1;
    b->hPort = &g_handleB;
    snprintf(b->szName, sizeof b->szName, "client-b");
    g_KSF_Svc.hLastRead = nullptr;
    EXPECT_TRUE(Run(HoldTask));
    KRN_ClockSetReal();
    b->bCreated = 0;
    b->hPort = nullptr;
    b->szName[0] = 0;
    g_KSF_Svc.hLastRead = nullptr;
}

int g_hookCalls = 0;
void InputDuringServiceRead()
{
    // A client's input arrives after the service looked at its ports, while
    // the engine task is still inside the service read.
    if (++g_hookCalls == 1) {
        std::thread([] {
            ports_service_double_add_input("LATE");
            EXPECT_EQ(KSF_SysNotifyRxChar(), 0);
        }).join();
    }
}

void LateInputTask()
{
    g_port = QPOS_OpenCom(0);
    if (!g_port) { g_done = true; return; }
    g_result = QPOS_ReadCom(g_port, g_buf, 4, 0);
    g_done = true;
}

TEST_F(EnginePorts, InputDuringTheServiceReadIsNotLost)
{
    KRN_SetNmeaPortName("/nonexistent/nmea0");
    g_hookCalls = 0;
    g_portsSvcReadHook = InputDuringServiceRead;
    EXPECT_TRUE(Run(LateInputTask, 3000));
    EXPECT_EQ(g_result, 0);
    EXPECT_EQ(std::string((char *)g_buf, 4), "LATE");
    EXPECT_EQ(g_portsSvcLockOrderViolations, 0);
}

void InjectDuringServiceRead()
{
    if (++g_hookCalls == 1) std::thread([] { EXPECT_EQ(KSF_SysSendNMEA("INJ!"), 0); }).join();
}

TEST_F(EnginePorts, InjectionDuringTheServiceReadIsNotLost)
{
    KRN_SetNmeaPortName("/nonexistent/nmea0");
    g_hookCalls = 0;
    g_portsSvcReadHook = InjectDuringServiceRead;
    EXPECT_TRUE(Run(LateInputTask, 3000));
    EXPECT_EQ(g_result, 0);
    EXPECT_EQ(std::string((char *)g_buf, 4), "INJ!");
}

void SparePortTask()
{
    g_port = QPOS_OpenCom(2);
    if (!g_port) { g_done = true; return; }
    EXPECT_EQ(g_port->mode, QPOS_COM_MODE_LINE);
    EXPECT_EQ(g_port->txBit, 0x100000u);
    EXPECT_EQ(g_port->rxBit, 0x200000u);
    EXPECT_EQ(QPOS_WriteCom(g_port, "spare", 5, 0), 0);
    g_step = 1;
    g_result = QPOS_ReadCom(g_port, g_buf, 2, QPOS_COM_SWAP);
    EXPECT_EQ(QPOS_CloseCom(g_port), 0);
    g_done = true;
}

TEST_F(EnginePorts, SparePortUsesTheHostLine)
{
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    pty.setNonBlocking();
    KRN_SetNmeaPortName(pty.slave.c_str());
    std::thread peer([&] {
        WaitFor([] { return g_step >= 1; });
        usleep(30000);
        EXPECT_EQ(write(pty.master, "\x12\x34", 2), 2);
    });
    EXPECT_TRUE(Run(SparePortTask));
    peer.join();
    EXPECT_EQ(g_result, 0);
    EXPECT_EQ(g_buf[0], 0x34);
    EXPECT_EQ(g_buf[1], 0x12);
    EXPECT_EQ(pty.readMaster(5), "spare");
}

void LineModeRefusesInjectTask()
{
    g_port = QPOS_OpenCom(0);
    if (!g_port) { g_done = true; return; }
    EXPECT_EQ(g_port->mode, QPOS_COM_MODE_LINE);
    EXPECT_EQ(KSF_SysSendNMEA("$PQLM\r\n"), -1);
    EXPECT_EQ(KSF_SysNotifyRxChar(), -1);
    g_done = true;
}

TEST_F(EnginePorts, InjectNeedsServiceMode)
{
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    KRN_SetNmeaPortName(pty.slave.c_str());
    EXPECT_TRUE(Run(LineModeRefusesInjectTask));
    EXPECT_EQ(KSF_SysRegisterCallback(nullptr), 1);
    EXPECT_EQ(KSF_SysUnregisterCallback(), 1);
    EXPECT_EQ(TraceCapture::count("WARNING: KSF_SysRegisterCallback: ignored.. directly calling KSF_Svc functions\n"), 1);
    EXPECT_EQ(TraceCapture::count("WARNING: KSF_SysUnregisterCallback: ignored.. directly calling KSF_Svc functions\n"), 1);
}

}  // namespace
