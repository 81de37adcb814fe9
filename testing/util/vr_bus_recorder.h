// Engine tests: a bus port that records what the engine sends to it.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "qbp_bus.h"
#include "qbp_msg.h"
#include "qpos_kernel.h"

namespace vrtest {

struct BusRecorder {
    uint16_t port = 0;
    QPOS_TASK task{};
    QPOS_MSG_PORT msgPort{};
    uint16_t sub[3 + 32] = {};
};

// Binds bus port `port` to the recorder and subscribes it to `ids`.
inline void bus_record(BusRecorder* r, uint16_t port, std::initializer_list<uint16_t> ids) {
    r->port = port;
    QPOS_InitPort(&r->msgPort, 0x0001, &r->task);
    QBP_SetSubsQbpPort(port, &r->msgPort);
    uint16_t n = ids.size() < 32 ? (uint16_t)ids.size() : (uint16_t)32;
    QBP_InitQbpMsg(r->sub, (uint16_t)(3 + n), QBPMSG_SUBSCRIBE, port);
    for (uint16_t k = 0; k < n; ++k)
        r->sub[3 + k] = ids.begin()[k];
    QBP_SendQbpMsg(r->sub);
}

// Copies of the messages queued for a bus port, taken off.
inline std::vector<std::vector<uint16_t>> bus_drain(uint16_t port) {
    std::vector<std::vector<uint16_t>> out;
    while (QBP_IsMsgAvailable(port) == 0) {
        QbpMsg* m = QBP_GetQbpMsg(port);
        if (m)
            out.emplace_back(m, m + qbp_total_words(m));
    }
    return out;
}

}  // namespace vrtest
