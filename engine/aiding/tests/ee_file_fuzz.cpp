// libFuzzer target: the extended-ephemeris file reader and the compressed
// decoder over arbitrary file contents. Inputs with an even first byte get
// a matching CRC word so the decoder behind the check is reached. The
// engine services the reader calls are stand-ins here.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ee_decode.h"
#include "ee_file.h"
#include "int_util.h"
#include "krn_trace.h"
#include "krn_upcalls.h"
#include "qbp_bus.h"
#include "svc_paths.h"

// Each run copies the input, may patch its checksum, writes it to one fixed file, then drives the
// reader through init, section 27 echo, requests, integrity data and deinit, in that order. The
// stubs supply the path and messages. No reply is compared with an expected value, so a failure
// shows only as a crash, hang or sanitizer report.
uint32_t Trace_LogLevel = 0xFFFFFFFFu;
// Formats and discards the text, so that each trace argument is still read.
void QPOS_DbgMsgF(const char* fmt, ...) {
    char text[300];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
}

namespace {
const char kPath[] = "ee_fuzz_file";
uint16_t g_lastReply[EEF_REPLY_WORDS];
}  // namespace

char* KSF_CfgGetStringCopy(const char* key, char* buf, uint32_t size) {
    if (strcmp(key, "Kavex:EEFileFullName") != 0 || size <= sizeof kPath)
        return nullptr;
    memcpy(buf, kPath, sizeof kPath);
    return buf;
}
int KSF_CfgStringIsEmpty(const char*) { return 0; }
const char* KSF_PathFixed(const char* fixed, char* out, size_t size) {
    snprintf(out, size, "%s", fixed);
    return out;
}
uint16_t* QBP_InitQbpMsg(uint16_t* buf, uint16_t words, uint16_t id, uint16_t sender) {
    memset(buf, 0, (size_t)words * 2);
    buf[0] = id;
    buf[1] = (uint16_t)(sender & 0x1F);
    buf[2] = words >= 3 ? (uint16_t)(words - 3) : 0;
    return buf;
}
void QBP_SendQbpMsg(uint16_t* msg) {
    if (msg[0] == QBPMSG_DATA_P2P_RESPONSE)
        memcpy(g_lastReply, msg, sizeof g_lastReply);
}
// The verdict comes from fuzzed data: PRN 9 tests the low bit of msg[7], and an odd word means
// unusable.
int16_t INT_get_integrity_status(const QbpMsg* msg, uint16_t, uint16_t prn) {
    return (msg[6 + (prn & 7)] & 1) ? -1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Asks for at least one byte because malloc(0) may return null.
    uint8_t* copy = (uint8_t*)malloc(size ? size : 1);
    memcpy(copy, data, size);
    // A matching CRC word at word L/2 + 3 of the plain header.
    if (size >= 6 && !(copy[0] & 1)) {
        uint32_t len = copy[4] | (copy[5] << 8);
        // The length is in bytes: 10 gives n = 8, so the CRC sits at bytes 16 and 17 and needs a
        // size of 18.
        size_t n = len / 2 + 3;
        if (2 * n + 2 <= size) {
            uint16_t words[8];
            uint16_t crc = 0xFFFF;
            for (size_t at = 0; at < n; at += 8) {
                // The CRC carries over between chunks: 11 words go in as 8, then 3.
                size_t k = n - at < 8 ? n - at : 8;
                for (size_t j = 0; j < k; ++j)
                    words[j] = (uint16_t)(copy[2 * (at + j)] | (copy[2 * (at + j) + 1] << 8));
                crc = EECM_get_crc(crc, words, (uint32_t)(2 * k));
            }
            copy[2 * n] = (uint8_t)crc;
            copy[2 * n + 1] = (uint8_t)(crc >> 8);
        }
    }
    FILE* f = fopen(kPath, "wb");
    if (!f) {
        free(copy);
        return 0;
    }
    fwrite(copy, 1, size, f);
    fclose(f);

    EEFS_init();
    uint16_t echo[EEF_CFG_WORDS] = {QBPMSG_CFG_EEFS, 7, 7, 27, 0, 0, 0, 0, 0xFFFF, 0xFFFF};
    if (size >= 14) {
        echo[6] = copy[10];
        echo[7] = (uint16_t)(copy[12] | (copy[13] << 8));
    }
    EEFS_handle_cfg_data(echo);
    // Requests around the file's first set and the decoder's first blocks.
    uint16_t week = size >= 8 ? (uint16_t)(copy[6] | (copy[7] << 8)) : 0;
    uint16_t tow16 = size >= 10 ? (uint16_t)(copy[8] | (copy[9] << 8)) : 0;
    // PRNs 0 and 33 probe both sides of the valid 1 to 32.
    for (uint16_t prn = 0; prn <= 33; ++prn) {
        EEFS_send(prn, week, tow16);
        // 450 units of 16 s is two hours later; the cast wraps large values.
        EEFS_send(prn, week, (uint16_t)(tow16 + 450));
        if (c_ephe.samples)
            EEFS_send(prn, c_ephe.ws, (uint16_t)(c_ephe.ts / 16));
    }
    uint16_t sec4[60] = {QBPMSG_DATA_CFG, 0, 57, 4};
    for (int k = 6; k < 60; ++k)
        sec4[k] = size > (size_t)k ? copy[k] : 0;
    // Comes after the requests because integrity data can bar satellites from being answered.
    EEFS_handle_integrity_data(sec4);
    EEFS_deinit();
    free(copy);
    return 0;
}
