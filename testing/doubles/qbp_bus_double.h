// Test double of the bus send used by the kernel's debug texts and assertions:
// QBP_SendQbpMsg keeps a copy of each message and hands it to the protocol
// log entry, as the bus does.
#pragma once
#include <cstdint>
#include <vector>

extern std::vector<std::vector<uint16_t>> g_qbpSentMsgs;
void qbp_bus_double_reset(void);
