// Storable application tests: SAPP runs on the kernel and the bus; a client
// task on bus port 5 sends requests and collects every answer.
#pragma once
#include <functional>
#include <vector>

#include "fsh_fixture.h"
#include "qbp_bus.h"
#include "sapp.h"
#include "storage_kernel.h"
#include "ksf_cfg.h"

namespace sapptest {

struct Rx {
    std::vector<uint16_t> words;
    const uint16_t* ptr;
    uint32_t at;  // engine clock when received
};

inline std::vector<Rx>& rx() {
    static std::vector<Rx> v;
    return v;
}
inline std::function<void()>& script() {
    static std::function<void()> s;
    return s;
}
inline bool& done() {
    static bool d;
    return d;
}

constexpr int kTxSlots = 160;
alignas(4) inline uint16_t g_tx[kTxSlots][440];
inline int g_txNext;
inline QPOS_TASK tClient;
inline QPOS_MSG_PORT clientPort;
constexpr uint16_t kClientPort = 5;

inline void drain() {
    while (QBP_IsMsgAvailable(kClientPort) == 0) {
        if (QBP_IsQbpMsg(kClientPort) != 0) {
            QBP_GetMsg(kClientPort);
            continue;
        }
        uint16_t* m = QBP_GetQbpMsg(kClientPort);
        if (!m) break;
        rx().push_back({std::vector<uint16_t>(m, m + m[2] + 3), m, QPOS_getms()});
    }
}

// Lets SAPP and the reclaim task run for ms of engine time.
inline void pump(uint32_t ms = 50) {
    for (uint32_t t = 0; t < ms; t += 10) {
        drain();
        QPOS_Delay(10);
    }
    drain();
}

// Sends a request: id, word 4 (operation and flags), word 3, word 5, data.
inline uint16_t* send(uint16_t id, uint16_t w3, uint16_t w4, uint16_t w5, const std::vector<uint16_t>& data = {},
                      uint16_t sender = kClientPort, uint16_t tag = 0) {
    uint16_t* m = g_tx[g_txNext++ % kTxSlots];
    m[0] = id;
    m[1] = (uint16_t)(sender | (tag << 13));
    m[2] = (uint16_t)(3 + data.size());
    m[3] = w3;
    m[4] = w4;
    m[5] = w5;
    for (size_t i = 0; i < data.size(); ++i) m[6 + i] = data[i];
    QBP_SendQbpMsg(m);
    return m;
}

inline void client_body() {
    QPOS_InitPort(&clientPort, 0x0001, &tClient);
    QBP_SetSubsQbpPort(kClientPort, &clientPort);
    static uint16_t sub[64];
    static const uint16_t ids[] = {0x020C, 0x020E, 0x0211, 0x0218, 0x021B, 0x0219, 0x0502, 0x0401, 0x0402,
                                   0x0403, 0x0404, 0x0405, 0x0406, 0x0407, 0x0408, 0x0409, 0x040A, 0x040C,
                                   0x040D, 0x040E, 0x040F, 0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415,
                                   0x0416, 0x0417, 0x0418, 0x0806, 0x0807, 0x0608, 0x0101};
    QBP_InitQbpMsg(sub, (uint16_t)(3 + sizeof ids / 2 + 1), QBPMSG_SUBSCRIBE, kClientPort);
    for (size_t i = 0; i < sizeof ids / 2; ++i) sub[3 + i] = ids[i];
    QBP_SendQbpMsg(sub);
    static uint16_t reg[36];
    QBP_InitQbpMsg(reg, 36, QBPMSG_REGISTRATION, kClientPort);
    qbp_put_text(reg, 3, 66, "Client");
    QBP_SendQbpMsg(reg);
    pump(20);
    if (script()) script()();
    pump(20);
    done() = true;
}

// Index of the first received message with this id from position `from`, -1 if none.
inline int find(uint16_t id, size_t from = 0) {
    for (size_t i = from; i < rx().size(); ++i)
        if (rx()[i].words[0] == id) return (int)i;
    return -1;
}
inline int count(uint16_t id) {
    int n = 0;
    for (const Rx& r : rx())
        if (r.words[0] == id) ++n;
    return n;
}

class SappTest : public fshtest::FshTest {
protected:
    void SetUp() override {
        fshtest::FshTest::SetUp();
        // The user hooks read the configuration store: write-through
        // unless a test asks otherwise.
        KSF_CfgOpen(0);
        KSF_CfgSetString("Kavex:KavexFlashFlushInterval", "0");
        rx().clear();
        script() = nullptr;
        done() = false;
        g_txNext = 0;
        memset(&EETP_interface, 0, sizeof EETP_interface);
        memset(&ESP_interface, 0, sizeof ESP_interface);
        KRN_ClockSetFake(100000);
    }
    void TearDown() override {
        FSH_DeInit();
        stktest::kernel_stop();
        KRN_ClockSetReal();
        KSF_CfgClose();
        fshtest::FshTest::TearDown();
    }
    int reload() {
        configure(3);
        return FSH_Init(&cfg);
    }
    // Starts SAPP, runs the script in the client task, stops SAPP.
    void run(std::function<void()> body, bool stop = true) {
        rx().clear();
        done() = false;
        script() = [body, stop] {
            body();
            if (stop) {
                Stop_Subsystem_SAPP();
                pump(20);
            }
        };
        stktest::kernel_start([] {
            Init_Subsystem_SAPP();
            QPOS_CreateTask(&tClient, "Client", client_body, 20, 0);
        });
        ASSERT_TRUE(stktest::kernel_run_until([] { return done(); }));
        stktest::kernel_stop();
    }
};

}  // namespace sapptest
