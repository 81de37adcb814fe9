// Fuzz target of the chip-link frame receiver: an arbitrary byte stream is
// read the way the chip-link receiver task reads the chip line (skip 0x00
// octets, hand the first octet to the frame reader, go on after a refused
// frame).  Every accepted message must fit the caller's buffer and come back
// unchanged when it is written as a frame again and read once more; a refused
// frame must never put octets back on the line.
//
// Input: byte 0 picks the buffer size (bits 0-1: 320, 3, 64 or 7250 words),
// the synchronisation state (bit 2) and whether the link already knows its
// receive sequence (bit 3); the rest is the line.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "krn_trace.h"
#include "qbp_comops.h"
#include "qbp_frame.h"
#include "qbp_layout.h"
#include "qbp_msg.h"
#include "qpos_kernel.h"

// ---- what the frame code calls outside its own files -------------------------
uint32_t Trace_LogLevel = 0xF0000001u;
void QPOS_DbgMsgF(const char *, ...) {}
void QPOS_AssertHandler(uint16_t, const char *, uint16_t) {}
void QPOS_Forbid(void) {}
int QPOS_Permit(void) { return 0; }
uint32_t QPOS_getms(void) { return 0x00012345u; }

namespace {

const uint8_t *g_line;
size_t g_left;

// The line: reads take bytes from the input until it runs out.
int line_read(QPOS_COM_PORT *, void *buffer, int16_t length, uint16_t)
{
    if (length < 0) abort();
    size_t n = (size_t)length;
    if (n > g_left) {
        g_line += g_left;
        g_left = 0;
        return -1;
    }
    memcpy(buffer, g_line, n);
    g_line += n;
    g_left -= n;
    return 0;
}

std::vector<uint8_t> g_written;
int line_write(QPOS_COM_PORT *, const void *data, int16_t length, uint16_t)
{
    if (length < 0) abort();
    const uint8_t *d = static_cast<const uint8_t *>(data);
    g_written.insert(g_written.end(), d, d + length);
    return 0;
}

QPOS_COM_PORT *line_open(int16_t) { return reinterpret_cast<QPOS_COM_PORT *>(&g_line); }
int line_close(QPOS_COM_PORT *) { return 0; }
int line_speed(QPOS_COM_PORT *, uint32_t) { return 0; }
int line_task(QPOS_COM_PORT *, uint16_t, uint16_t, QPOS_TASK *) { return 0; }


// Next octet other than 0x00; 0 when the line is empty.
int first_octet(QPOS_COM_PORT *port)
{
    uint8_t b = 0;
    while (b == 0)
        if (line_read(port, &b, 1, 0) != 0) return 0;
    return b;
}

// Writes the message as a frame and reads it back; the words must agree.
void round_trip(const uint16_t *msg, uint16_t maxWords)
{
    uint32_t n = (uint32_t)msg[QBP_W_PLEN] + QBP_HDR_WORDS;
    QBP_LINK_STATE tx, rx;
    QBP_InitLinkState(&tx);
    QBP_InitLinkState(&rx);
    g_written.clear();
    QPOS_COM_PORT *port = line_open(0);
    if (QBP_SendUart(&tx, port, const_cast<uint16_t *>(msg)) != 0) abort();
    if (g_written.size() != 2 * n + QBP_FRAME_OVERHEAD) abort();
    const uint8_t *saveLine = g_line;
    size_t saveLeft = g_left;
    std::vector<uint8_t> frame = g_written;
    g_line = frame.data() + 1;
    g_left = frame.size() - 1;
    std::vector<uint16_t> again(maxWords);
    if (QBP_ReceiveUart(&rx, frame[0], port, again.data(), maxWords) != 0) abort();
    if (g_left != 0) abort();
    if (memcmp(again.data(), msg, 2 * n) != 0) abort();
    g_line = saveLine;
    g_left = saveLeft;
}

}  // namespace

// The engine serial port objects: the line above.
QPOS_COM_PORT *QPOS_OpenCom(int16_t number) { return line_open(number); }
int QPOS_CloseCom(QPOS_COM_PORT *port) { return line_close(port); }
int QPOS_SetComSpeed(QPOS_COM_PORT *port, uint32_t speed) { return line_speed(port, speed); }
int QPOS_WriteCom(QPOS_COM_PORT *port, const void *data, int16_t length, uint16_t flags)
{
    return line_write(port, data, length, flags);
}
int QPOS_ReadCom(QPOS_COM_PORT *port, void *buffer, int16_t length, uint16_t flags)
{
    return line_read(port, buffer, length, flags);
}
int QPOS_UART_settask(QPOS_COM_PORT *port, uint16_t kind, uint16_t signal, QPOS_TASK *task)
{
    return line_task(port, kind, signal, task);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    static const uint16_t kMax[4] = {320, 3, 64, 7250};
    uint16_t maxWords = kMax[data[0] & 3];
    QBP_globalState = (data[0] & 4) ? 0 : 3;
    QBP_LINK_STATE link;
    QBP_InitLinkState(&link);
    if (data[0] & 8) link.flags |= QBP_LINK_RX_KNOWN;
    g_line = data + 1;
    g_left = size - 1;
    QPOS_COM_PORT *port = line_open(0);
    // Exactly the caller's buffer, so that a write past it is caught.
    std::vector<uint16_t> buf(maxWords);
    for (;;) {
        int octet = first_octet(port);
        if (octet == 0) break;
        size_t before = g_left;
        if (QBP_ReceiveUart(&link, (uint16_t)octet, port, buf.data(), maxWords) != 0) {
            if (g_left > before) abort();
            continue;
        }
        uint32_t n = (uint32_t)buf[QBP_W_PLEN] + QBP_HDR_WORDS;
        if (n > maxWords || n < QBP_HDR_WORDS) abort();
        if (QBP_GetLayout(buf.data(), 0, nullptr) == nullptr) abort();
        if ((link.rxSeq & ~0x7Fu) != 0) abort();
        round_trip(buf.data(), maxWords);
    }
    return 0;
}
