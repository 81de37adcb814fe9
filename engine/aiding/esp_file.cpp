// Self-prediction file serving: the in-buffer of prediction-file writes, the
// reply buffer, point reads and the availability query of section 23.
#include "esp_file.h"

#include <cstring>

#include "fsh.h"
#include "krn_trace.h"
#include "qbp_bus.h"
#include "sapp.h"

// Buffers one incoming prediction-file write and answers reads from the stored files. A write is
// copied by ESPFS_storeInbuff and handed on by ESPFS_readInbuff, with inBufFull telling whether
// one is waiting. ESPFS_send either returns a window of points around a requested time or reports
// how many hours of prediction remain for PRNs 1 to 32. The buffers are static and shared, so one
// request is handled at a time.
ESP_FS_DATA ESP_FS_data;

uint16_t ESP_points(void) {
    uint16_t p = ESP_interface.points;
    // A setting above the largest falls back to it as well: 5 * 96 + 2 = 482 points.
    return (p == 0 || p > ESP_MAX_POINTS) ? (uint16_t)ESP_MAX_POINTS : p;
}

int ESPFS_init(void) {
    memset(&ESP_FS_data, 0, sizeof ESP_FS_data);
    return 0;
}

int ESPFS_storeInbuff(uint16_t* m) {
    // m[2] counts the words after the first three, so a count of 2 is the least that covers m[3]
    // and m[4]. Returns -1 for a message that is not such a write.
    if (!m || m[0] != QBPMSG_DATA_CFG || m[2] < 2 || m[3] != 24 || (m[4] & 7) != 1) return -1;
    ESP_FS_DATA& d = ESP_FS_data;
    if (d.inBufFull) QPOS_AssertHandler(50, "ESP_FS", 6);
    uint32_t words = (uint32_t)m[2] + 3;
    if (words > esp_buffer_words(ESP_points())) QPOS_AssertHandler(51, "ESP_FS", 6);
    // The in-buffer holds the largest file (and the seeds file); a longer
    // write is dropped, never copied past its end.
    if (words > ESP_MAX_BUFFER_WORDS) return 0;
    memcpy(d.inBuf, m, words * 2);
    d.inBufFull = 1;
    return 0;
}

uint16_t* ESPFS_readInbuff(void) {
    if (!ESP_FS_data.inBufFull) return nullptr;
    // The caller gets the buffer itself, not a copy, and the flag is cleared at once; it must
    // finish with the data before the next store overwrites it.
    ESP_FS_data.inBufFull = 0;
    return ESP_FS_data.inBuf;
}

uint16_t* ESPFS_mallocReplybuff(void) {
    // Nothing is allocated, so the result must not be freed. A waiting write has to be read out
    // first.
    if (ESP_FS_data.inBufFull) QPOS_AssertHandler(88, "ESP_FS", 6);
    return ESP_FS_data.replyBuf;
}

uint16_t ESPFS_getMaxSize(uint16_t) { return (uint16_t)esp_buffer_words(ESP_points()); }

namespace {

// Header words of a prediction file; false when it cannot be read.
bool read_header(uint16_t file, uint16_t hdr[ESP_HEADER_WORDS]) {
    FSH_FILE_HANDLE* h = nullptr;
    if (FSH_Open(0, (int16_t)file, FSH_MODE_R, &h) != 0 || !h) return false;
    bool ok = FSH_Read(0, hdr, ESP_HEADER_WORDS, h) == ESP_HEADER_WORDS;
    FSH_Close(0, h);
    return ok;
}

void point_read(uint16_t file, const uint16_t* q) {
    uint16_t* r = ESP_FS_data.reply;
    QBP_InitQbpMsg(r, 160, QBPMSG_DATA_P2P_RESPONSE, SAPP_PORT);
    r[1] |= QBP_FLAG_FIRST_ONLY;
    r[3] = 23;
    // The reply starts as not found and is only turned into a success once the points have been
    // read.
    r[4] = 3;
    r[5] = q[5];
    bool ok = false;
    FSH_FILE_HANDLE* h = nullptr;
    uint16_t hdr[ESP_HEADER_WORDS];
    // A request too short for its time and window is not found.
    if (q[2] >= 9 && FSH_Open(0, (int16_t)file, FSH_MODE_R, &h) == 0 && h) {
        if (FSH_Read(0, hdr, ESP_HEADER_WORDS, h) == ESP_HEADER_WORDS) {
            int32_t count = hdr[ESP_F_COUNT];
            int32_t weeks = (int32_t)q[7] - (int32_t)hdr[ESP_F_WEEK];
            // The added 448 s, half a step, rounds to the nearest point: 1000 s after the start
            // gives 1448 / 896 = 1.
            int64_t c = (int64_t)qbp_get32(q, 8) - (int64_t)qbp_get32(hdr, ESP_F_TOW) + 448 + (int64_t)weeks * ESP_WEEK_S;
            // Negative c must be refused before the division, which truncates towards zero and
            // would turn -1 into point 0.
            if (weeks < 24 && c >= 0) {
                int64_t nearest = c / ESP_STEP_S;
                if (nearest < count) {
                    int32_t n = (int32_t)q[10] + (int32_t)q[11];
                    if (n > count) n = count;
                    if (n > 10) {
                        QPOS_AssertHandler(306, "ESP_FS", 6);
                        n = 10;  // the reply holds 10 points
                    }
                    // q[10] points end at the nearest one and q[11] follow it: nearest 20 with 4
                    // and 4 gives points 17 to 24. With only 22 points in the file the window
                    // moves back to 14 to 21.
                    int32_t first = (int32_t)nearest - (int32_t)q[10] + 1;
                    if (first + n > count) first = count - n;
                    if (first < 0) first = 0;
                    uint32_t tow;
                    uint16_t week;
                    esp_norm_time((int64_t)qbp_get32(hdr, ESP_F_TOW) + (int64_t)first * ESP_STEP_S, hdr[ESP_F_WEEK],
                                  &tow, &week);
                    r[6] = hdr[ESP_F_CODE];
                    r[7] = week;
                    qbp_put32(r, 8, tow);
                    r[10] = hdr[ESP_F_LEAP];
                    r[11] = (uint16_t)n;
                    r[12] = hdr[ESP_F_TGD];
                    r[13] = hdr[ESP_F_SEEDWEEK];
                    r[14] = hdr[ESP_F_TOC];
                    r[15] = hdr[ESP_F_TOC + 1];
                    r[16] = hdr[ESP_F_AF0];
                    r[17] = hdr[ESP_F_AF0 + 1];
                    r[18] = hdr[ESP_F_AF1];
                    r[19] = hdr[ESP_F_AF2];
                    if (FSH_Seek(0, h, ESP_F_POINTS + ESP_POINT_WORDS * first, 1) == 0 &&
                        FSH_Read(0, r + 20, (int16_t)(ESP_POINT_WORDS * n), h) == ESP_POINT_WORDS * n)
                        ok = true;
                }
            }
        }
        FSH_Close(0, h);
    }
    if (ok) r[4] = 0;
    else r[2] = 5;
    QBP_SendQbpMsg(r);
}

void availability(const uint16_t* q) {
    uint16_t* r = ESP_FS_data.query;
    QBP_InitQbpMsg(r, 42, QBPMSG_DATA_CFG_RESPONSE, SAPP_PORT);
    r[1] = (uint16_t)(r[1] | (q[1] & QBP_FLAG_TAG_MASK));
    r[3] = 23;
    r[4] = 0;
    r[5] = 34;
    r[6] = q[6];
    r[7] = q[7];
    r[8] = q[8];
    r[9] = q[9];
    // The request gives its time in milliseconds, the file headers in seconds.
    uint32_t reqTow = qbp_get32(q, 8) / 1000u;
    for (uint16_t prn = 1; prn <= 32; ++prn) {
        uint16_t hdr[ESP_HEADER_WORDS];
        if (!read_header((uint16_t)(1000 + prn), hdr)) continue;
        uint32_t endTow;
        uint16_t endWeek;
        // The end is one step past the last point, as the count and not count - 1 is used.
        esp_norm_time((int64_t)qbp_get32(hdr, ESP_F_TOW) + (int64_t)hdr[ESP_F_COUNT] * ESP_STEP_S, hdr[ESP_F_WEEK],
                      &endTow, &endWeek);
        int32_t weeks = (int32_t)endWeek - (int32_t)q[7];
        if (weeks >= 24 || weeks < -23) continue;
        // An end one week later at 3600 s, asked for at 7200 s, gives 168 - 1 = 167 hours. PRN 32
        // lands in r[41], the last word of the reply.
        int64_t hours = (int64_t)weeks * 168 + ((int64_t)endTow - (int64_t)reqTow) / 3600;
        if (hours >= 0) r[9 + prn] = (uint16_t)(hours > 0xFFFF ? 0xFFFF : hours);
    }
    QBP_SendQbpMsg(r);
}

}  // namespace

int ESPFS_send(uint16_t file, uint16_t* q) {
    if (!q || q[2] < 3) return 0;
    if (q[5] == 34) {
        // Word 9 is the last one availability reads, and 7 + 3 = 10 words cover it; a shorter
        // query gets no reply.
        if (q[2] >= 7) availability(q);
        return 0;
    }
    point_read(file, q);
    return 0;
}
