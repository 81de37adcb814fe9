// Debug text messages (0x0501) and assertion reports (0x0503).
#include <cstdarg>
#include <cstring>

#include "krn_trace.h"
#include "krn_upcalls.h"
#include "qpos_kernel.h"

namespace {

const uint16_t kDbgMsgId = 0x0501;
const uint16_t kAssertMsgId = 0x0503;
const uint16_t kDbgPort = 8;
const int kTextWords = QPOS_DBGMSG_WORDS - 3;       // 129 words
const int kTextBytes = kTextWords * 2;              // 258 bytes: "NNNN:" + 252 + NUL

char s_dbgText[QPOS_DBGMSG_SLOTS][kTextBytes];
uint16_t s_dbgCounter = 0;

// Byte k of a byte string laid over words from word w on: the high byte of
// word w + k/2 for even k, the low byte for odd k.
void put_bytes(uint16_t *msg, int word, const char *bytes, int n)
{
    // Each step replaces one half of a word and keeps the other, so "AB" becomes 0x4142 and an odd
    // final byte leaves the low half as it was.
    for (int k = 0; k < n; ++k) {
        uint16_t &w = msg[word + k / 2];
        // Without the cast to unsigned, a negative char would be sign-extended and its high bits
        // would spoil the other half of the word.
        uint8_t b = (uint8_t)bytes[k];
        if (k % 2 == 0)
            w = (uint16_t)((w & 0x00FF) | (b << 8));
        else
            w = (uint16_t)((w & 0xFF00) | b);
    }
}

} // namespace

uint16_t g_arrDbgQbpMsg[QPOS_DBGMSG_SLOTS][QPOS_DBGMSG_WORDS];
int32_t nDbgMsgIndex = 0;
uint16_t QPOS_assertMsg[QPOS_ASSERTMSG_WORDS];

// Claims the next slot of the ring, writes the message header and returns the place for the text,
// just behind the "NNNN:" prefix. The caller passes the slot number to QPOS_SendCurrentDbgMsg once
// the text is written.
char *QPOS_InitCurrentDbgMsg(int *slot)
{
    // Index, counter and slot set-up change together between Forbid and Permit, so two tasks do
    // not claim the same slot or number.
    QPOS_Forbid();
    int idx = (int)((nDbgMsgIndex + 1) % QPOS_DBGMSG_SLOTS);
    nDbgMsgIndex = idx;
    if (slot)
        *slot = idx;
    QBP_InitQbpMsg(g_arrDbgQbpMsg[idx], QPOS_DBGMSG_WORDS, kDbgMsgId, kDbgPort);
    char *text = s_dbgText[idx];
    memset(text, 0, kTextBytes);
    unsigned c = s_dbgCounter;
    // The counter is split into four decimal digits with leading zeros: 42 gives "0042:".
    text[0] = (char)('0' + c / 1000 % 10);
    text[1] = (char)('0' + c / 100 % 10);
    text[2] = (char)('0' + c / 10 % 10);
    text[3] = (char)('0' + c % 10);
    text[4] = ':';
    s_dbgCounter = (uint16_t)((s_dbgCounter + 1) % 10000);
    QPOS_Permit();
    return text + 5;
}

void QPOS_SendCurrentDbgMsg(int slot)
{
    if (slot < 0 || slot >= QPOS_DBGMSG_SLOTS)
        return;
    char *text = s_dbgText[slot];
    // Ends the text even when a caller filled the whole slot, since the trace below prints it as a
    // string.
    text[kTextBytes - 1] = '\0';
    put_bytes(g_arrDbgQbpMsg[slot], 3, text, kTextBytes);
    KRN_TraceF("%s\n", text);
    QBP_SendQbpMsg(g_arrDbgQbpMsg[slot]);
}

void QPOS_DbgMsgV(const char *fmt, va_list ap)
{
    int slot = 0;
    char *text = QPOS_InitCurrentDbgMsg(&slot);
    vsnprintf(text, QPOS_DBGMSG_TEXT_MAX + 1, fmt, ap);
    QPOS_SendCurrentDbgMsg(slot);
}

void QPOS_DbgMsgF(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    QPOS_DbgMsgV(fmt, ap);
    va_end(ap);
}

void QPOS_AssertHandler(uint16_t line, const char *file, uint16_t length)
{
    QBP_InitQbpMsg(QPOS_assertMsg, QPOS_ASSERTMSG_WORDS, kAssertMsgId, kDbgPort);
    QPOS_assertMsg[3] = line;
    const char *name = file ? file : "";
    // Copy at most 64 bytes, and never past the name's terminator.
    size_t n = length > 64 ? 64 : length;
    // The count includes the terminator: for "a.cpp" and length 20, n drops from 20 to 6.
    size_t avail = strlen(name) + 1;
    if (n > avail)
        n = avail;
    put_bytes(QPOS_assertMsg, 4, name, (int)n);
    KRN_TraceF("\n*** ASSERTION FAILED: %s: line %d ***\n\n", name, (int)line);
    QBP_SendQbpMsg(QPOS_assertMsg);
}
