// Byte-feeding serial port operations for the bus and chip-link tests,
// installed through QBP_SetComOps by bus_com_reset: each of the three ports
// reads from bytes the test feeds (memory mode) or from a file descriptor
// such as a pseudo-terminal (descriptor mode), and records or writes what is
// written. QPOS_COM_PORT pointers it gives are its own handles.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "qbp_upcalls.h"

void bus_com_reset(void);
// Memory mode: bytes a read takes. Inside a running kernel a read waits for
// enough bytes (yielding to other tasks) until the object is closed; outside
// one, a read asking more than is left fails and consumes what was left.
void bus_com_feed(int16_t number, const std::vector<uint8_t>& bytes);
// Bytes written so far to the object, and forgets them.
std::vector<uint8_t> bus_com_take_written(int16_t number);
// Descriptor mode: reads wait (yielding to other tasks) for bytes on fd,
// writes go to fd. fd -1 goes back to memory mode.
void bus_com_set_fd(int16_t number, int fd);
// Object state seen by the tests.
int bus_com_open_count(int16_t number);
int bus_com_total_opens(int16_t number);
uint32_t bus_com_speed(int16_t number);
int bus_com_fail_open(int16_t number, int fail);  // make the open give null
QPOS_TASK* bus_com_registered_task(int16_t number, uint16_t* signal);
