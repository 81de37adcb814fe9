// Test double of the engine serial port objects' kernel side.
#pragma once
#include <cstdint>

extern int g_initSerialPortsCalls;
extern int g_serviceSerialPortsCalls;
extern uint32_t g_serviceSerialPortsBits;     // bits of all calls, ORed
extern void (*g_serviceSerialPortsHook)(uint32_t bits);

void serial_ports_double_reset(void);
