// Test double of the service calls that the engine serial port objects make
// (client port I/O, the engine host record's chip line).
#pragma once

#include <cstdint>
#include <string>

// Client input waiting for KSF_SvcSerRead, and what KSF_SvcSerWrite took.
void ports_service_double_reset(void);
void ports_service_double_add_input(const std::string &text);
std::string ports_service_double_written(void);

extern int g_portsSvcWriteResult;          // result of KSF_SvcSerWrite (1)
extern int g_portsSvcReads;                // KSF_SvcSerRead calls
extern int g_portsSvcPurges;               // KSF_SvcSerPurgeQueue calls
extern int g_portsSvcChipLineHeld;         // answer of KSF_SysChipLineHeld (0)
// Calls made while engine serial port 0's mutex was held (lock order broken).
extern int g_portsSvcLockOrderViolations;
// Called at the start of every KSF_SvcSerRead (null: none).
extern void (*g_portsSvcReadHook)(void);
