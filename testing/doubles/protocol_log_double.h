// Test double of the protocol log entry: keeps a copy of every logged message.
#pragma once
#include <cstdint>
#include <vector>

extern std::vector<std::vector<uint16_t>> g_protocolLogMsgs;
void protocol_log_double_reset(void);
