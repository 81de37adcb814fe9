/*
 * Counts set-up and service calls in place of driving ports, and lets a test run its own code
 * inside a service call.
 */
#include "serial_ports_double.h"
#include "krn_upcalls.h"

int g_initSerialPortsCalls = 0;
int g_serviceSerialPortsCalls = 0;
uint32_t g_serviceSerialPortsBits = 0;
void (*g_serviceSerialPortsHook)(uint32_t bits) = nullptr;

void serial_ports_double_reset(void)
{
    g_initSerialPortsCalls = 0;
    g_serviceSerialPortsCalls = 0;
    g_serviceSerialPortsBits = 0;
    g_serviceSerialPortsHook = nullptr;
}

void InitializeSerialPorts(void)
{
    ++g_initSerialPortsCalls;
}

void ServiceSerialPorts(uint32_t bits)
{
    ++g_serviceSerialPortsCalls;
    g_serviceSerialPortsBits |= bits;
    // Runs last, so the hook finds this call already counted; it gets this call's bits, not the
    // accumulated ones.
    if (g_serviceSerialPortsHook)
        g_serviceSerialPortsHook(bits);
}
