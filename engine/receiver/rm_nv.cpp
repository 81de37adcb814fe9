// Last good fix: candidates taken from the fix, the NVRAM copy (0x0701 to
// and from the chip) and the flash copy (section 8 of the storable
// application), loading, validation, selection of the younger copy and the
// getters used at the next start.
#include "rm_nv.h"

#include <cmath>
#include <cstring>

#include "krn_clamp.h"
#include "krn_trace.h"
#include "mp_pr.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "nav_state.h"
#include "qbp_bus.h"
#include "qbp_ring.h"
#include "qposlib.h"
#include "rm_gc.h"
#include "rm_xo.h"
#include "sdb_accept.h"
#include "ud_tm.h"
#include "ud_up.h"
#include "rm_nv_int.h"

// Keeps two images of the last good fix, one for the chip's NVRAM and one for flash, and decides
// when to send them to the store ring. In RM_NV_execute a valid fix is copied into an image as a
// pending candidate, and the image is sent when age, distance, clock or quality against the cached
// values of the last accepted copy gives a reason. At a start the path runs the other way: a
// returned copy overwrites its image, is validated once the dynamics limits have arrived, and the
// younger copy is selected for the getters. All of it shares RM_NV_data, whose flags record what
// is loaded, validated and pending, so loading and limits may come in either order.
#define NV_PLEN (RM_NV_NVRAM_WORDS - QBP_HDR_WORDS)
#define FSH_PLEN (RM_NV_FLASH_WORDS - QBP_HDR_WORDS)
#define NV_FLASH_SECTION 8
#define NV_OP_WRITE 0x1001u
#define NV_OP_FORCED_LGF 0x1101u
#define NV_NVRAM_INTERVAL 5000
#define NV_FLASH_INTERVAL 300000u

// The line is a number chosen by the caller, and the length passed on includes the terminating
// zero: "NV_load" gives 8.
static void nv_assert(uint16_t line, const char* file) {
    QPOS_AssertHandler(line, file, (uint16_t)(strlen(file) + 1));
}

// Rounds to nearest with halves away from zero (2.5 gives 3, -2.5 gives -3) and clamps before the
// value is stored as int32.
static int32_t nv_round(double v) { return KRN_ClampI32(std::round(v)); }

void RM_NV_putXyz(uint16_t* w, size_t k, int32_t x, int32_t y, int32_t z) {
    qbp_put32(w, k, (uint32_t)x);
    qbp_put32(w, k + 2, (uint32_t)y);
    qbp_put32(w, k + 4, (uint32_t)z);
}

// Also used for a copy that fails validation. The caller still marks that copy as validated, so
// the emptied image must carry no validity bits.
static void nv_emptyNvram(void) {
    QBP_InitQbpMsg(RM_NV_data.nvram, RM_NV_NVRAM_WORDS, QBPMSG_NV_DATA, QBP_PORT_NAV);
}

static void nv_emptyFlash(void) {
    uint16_t* f = RM_NV_data.flash;
    QBP_InitQbpMsg(f, RM_NV_FLASH_WORDS, QBPMSG_DATA_CFG, QBP_PORT_NAV);
    f[RM_NV_FSH_W_SECTION] = NV_FLASH_SECTION;
    f[RM_NV_FSH_W_OP] = NV_OP_WRITE;
}

void RM_NV_init(void) {
    RM_NV_DATA& d = RM_NV_data;
    memset(&d, 0, sizeof d);
    // The image has message id 0 until a request, a load or a candidate writes the real one.
    QBP_InitQbpMsg(d.nvram, RM_NV_NVRAM_WORDS, 0, QBP_PORT_NAV);
    nv_emptyFlash();
    // Both intervals have to be set after the memset, which would zero them.
    d.fsh_interval_ms = NV_FLASH_INTERVAL;
    d.nv_interval_ms = NV_NVRAM_INTERVAL;
}

// ------------------------------------------------------------ candidates

bool RM_NV_fixValid(void) { return (NavState.mode & NAV_MODE_FIX_VALID) != 0; }

// One channel without an error is enough to accept the fix as a candidate.
uint16_t RM_NV_fixSanityCheck(void) {
    for (uint16_t k = 0; k < 16; ++k)
        if (MP_QT_error(k) == 0)
            return 1;
    return 0;
}

// The full width of the altitude envelope, not half of it: 100 to 120 gives 20.
static double nv_altUnc(void) { return NavState.alt_env_high - NavState.alt_env_low; }

// Fills the NVRAM image from the current fix and marks it pending. Without a usable fix nothing is
// written and the result tells whether an earlier candidate still waits, so a non-zero result does
// not mean that the image is from this epoch.
uint16_t RM_NV_selectNvCandidate(void) {
    RM_NV_DATA& d = RM_NV_data;
    const uint16_t pending = (uint16_t)(d.flags & RM_NV_F_NV_PENDING);
    if (!RM_NV_fixValid() || !RM_NV_fixSanityCheck())
        return pending;
    // A waiting candidate is replaced only by a fix of equal or higher confidence: with 7 waiting,
    // 6 is refused and 7 overwrites. Once the copy has been sent the pending flag is clear and a
    // fix of lower confidence is taken too.
    if (pending && NavState.lgf_confidence < d.nv_quality)
        return pending;
    uint16_t* w = d.nvram;
    const UD_TM_time& c = UD_TM_data.current;
    d.nv_quality = NavState.lgf_confidence;
    RM_NV_putXyz(w, RM_NV_NV_W_X, nv_round(UD_UP_data.x), nv_round(UD_UP_data.y), nv_round(UD_UP_data.z));
    QPOSLIB_DBL_dbl2qbp(&w[RM_NV_NV_W_ALT_UNC], nv_altUnc());
    qbp_put32(w, RM_NV_NV_W_TOW, c.tow_ms);
    w[RM_NV_NV_W_WEEK] = c.week;
    qbp_put32(w, RM_NV_NV_W_CLOCK, (uint32_t)(int32_t)xo.offset);
    uint16_t n = 0;
    // The list is cleared first because only channels without an error are entered, packed from
    // the front, and old entries would remain behind them.
    for (uint16_t k = 0; k < 16; ++k)
        w[RM_NV_NV_W_SATS + k] = 0;
    for (uint16_t k = 0; k < 16; ++k) {
        if (MP_QT_error(k) != 0)
            continue;
        int32_t dop = KRN_ClampI32(std::trunc(MP_DR_data.doppler[k]));
        // Removes the clock offset and rounds to a multiple of 256 by adding 128 and dropping the
        // low byte. Doppler 1000 with offset 100 gives 1028 = 0x0404, kept as 0x0400; with PRN 5
        // the word is 0x0405. A difference of -300 gives 0xFF00, which is -1 in the high byte.
        uint32_t hi = ((uint32_t)(dop - (int32_t)xo.offset + 128)) & 0xFF00u;
        w[RM_NV_NV_W_SATS + n++] = (uint16_t)(hi | (MP_QT_flags(k) & 0xFFu));
    }
    // Sets all validity bits, which also ends the first-store condition in RM_NV_execute.
    w[RM_NV_NVRAM_VALIDITY_WORD] = 0xFFFF;
    w[RM_NV_NV_W_REASON] = 0;
    w[RM_NV_NV_W_QUALITY] = d.nv_quality;
    // The image now comes from the live fix, so it counts as validated without passing
    // RM_NV_validateNvramLgf.
    d.flags |= (uint16_t)(RM_NV_F_NV_PENDING | RM_NV_F_NV_VALID);
    d.selected = RM_NV_SEL_NVRAM;
    w[QBP_W_ID] = QBPMSG_NV_DATA;
    w[QBP_W_PLEN] = NV_PLEN;
    return 1;
}

// Same rules as RM_NV_selectNvCandidate, with its own pending flag and quality, so one image can
// be waiting while the other is already sent. The flash image has no satellite list.
uint16_t RM_NV_selectFshCandidate(void) {
    RM_NV_DATA& d = RM_NV_data;
    const uint16_t pending = (uint16_t)(d.flags & RM_NV_F_FSH_PENDING);
    if (!RM_NV_fixValid() || !RM_NV_fixSanityCheck())
        return pending;
    if (pending && NavState.lgf_confidence < d.fsh_quality)
        return pending;
    uint16_t* w = d.flash;
    const UD_TM_time& c = UD_TM_data.current;
    d.fsh_quality = NavState.lgf_confidence;
    RM_NV_putXyz(w, RM_NV_FSH_W_X, nv_round(UD_UP_data.x), nv_round(UD_UP_data.y), nv_round(UD_UP_data.z));
    QPOSLIB_DBL_dbl2qbp(&w[RM_NV_FSH_W_ALT_UNC], nv_altUnc());
    qbp_put32(w, RM_NV_FSH_W_TOW, c.tow_ms);
    w[RM_NV_FSH_W_WEEK] = c.week;
    // Only 16 bits are kept here and read back as int16: -100 is stored as 0xFF9C and returns as
    // -100.
    w[RM_NV_FSH_W_CLOCK] = (uint16_t)xo.offset;
    w[RM_NV_FLASH_VALIDITY_WORD] = 0xFFFF;
    w[RM_NV_FSH_W_REASON] = 0;
    w[RM_NV_FSH_W_QUALITY] = d.fsh_quality;
    // Drops operation bits left by an earlier forced store; RM_NV_storeFsh adds the ones for the
    // next send.
    w[RM_NV_FSH_W_OP] = NV_OP_WRITE;
    d.flags |= (uint16_t)(RM_NV_F_FSH_PENDING | RM_NV_F_FSH_VALID);
    d.selected = RM_NV_SEL_FLASH;
    w[QBP_W_ID] = QBPMSG_DATA_CFG;
    w[QBP_W_PLEN] = FSH_PLEN;
    return 1;
}

// ------------------------------------------------------------ sending

void RM_NV_loadNvCache(const QbpMsg* m) {
    // The cache describes the copy last accepted by the ring or returned by the chip, not the
    // candidate in the image. RM_NV_execute measures age and quality gain against it.
    RM_NV_DATA& d = RM_NV_data;
    d.nv_cache.week = m[RM_NV_NV_W_WEEK];
    d.nv_cache.tow_ms = qbp_get32(m, RM_NV_NV_W_TOW);
    d.nv_cache.quality = m[RM_NV_NV_W_QUALITY];
}

void RM_NV_loadFshCache(const QbpMsg* m) {
    RM_NV_DATA& d = RM_NV_data;
    d.fsh_cache.week = m[RM_NV_FSH_W_WEEK];
    d.fsh_cache.tow_ms = qbp_get32(m, RM_NV_FSH_W_TOW);
    d.fsh_cache.x = qbp_get_i32(m, RM_NV_FSH_W_X);
    d.fsh_cache.y = qbp_get_i32(m, RM_NV_FSH_W_X + 2);
    d.fsh_cache.z = qbp_get_i32(m, RM_NV_FSH_W_X + 4);
    d.fsh_cache.clock_hz = (int16_t)m[RM_NV_FSH_W_CLOCK];
    d.fsh_cache.quality = m[RM_NV_FSH_W_QUALITY];
}

QBP_RING_FITS(RM_NV_NVRAM_WORDS, QBP_STORE_RING_WORDS);
QBP_RING_FITS(RM_NV_FLASH_WORDS, QBP_STORE_RING_WORDS);

void RM_NV_storeFshAgain(void) { RM_NV_storeFsh(RM_NV_data.flash[RM_NV_FSH_W_OP]); }

void RM_NV_storeNv(void) {
    RM_NV_DATA& d = RM_NV_data;
    if (!(d.flags & RM_NV_F_NV_PENDING))
        return;
    // On refusal the pending flag and the cache stay as they are, so age is still measured from
    // the last accepted copy, and a better fix may replace the waiting image before it goes out.
    if (QBP_RingSaveWords(&QBP_storeRing, d.nvram, RM_NV_NVRAM_WORDS, RM_NV_storeNv) != 0)
        return;
    RM_NV_loadNvCache(d.nvram);
    d.flags &= (uint16_t)~RM_NV_F_NV_PENDING;
    d.nv_interval_ms = NV_NVRAM_INTERVAL;
}

void RM_NV_storeFsh(uint16_t bits) {
    RM_NV_DATA& d = RM_NV_data;
    if (!(d.flags & RM_NV_F_FSH_PENDING))
        return;
    // The write bits are always included: 0x2100 becomes 0x3101. Sending again with the stored
    // word changes nothing, since OR with the same bits is idempotent, so a refused copy keeps its
    // operation.
    d.flash[RM_NV_FSH_W_OP] = (uint16_t)(bits | NV_OP_WRITE);
    if (QBP_RingSaveWords(&QBP_storeRing, d.flash, RM_NV_FLASH_WORDS, RM_NV_storeFshAgain) != 0)
        return;
    RM_NV_loadFshCache(d.flash);
    d.flags &= (uint16_t)~RM_NV_F_FSH_PENDING;
    // Lengthens the next interval by the distance between the stored time and the current time. A
    // copy 20000 ms away gives 320000; a sum above 600000 falls back to 300000. The sum is 64 bits
    // wide, so a difference near the int32 limit does not overflow.
    int64_t age = UD_TM_DiffToCurrentTime(d.fsh_cache.week, d.fsh_cache.tow_ms);
    if (age < 0)
        age = -age;
    age += NV_FLASH_INTERVAL;
    d.fsh_interval_ms = age > 600000 ? NV_FLASH_INTERVAL : (uint32_t)age;
}

void RM_NV_force_store(uint16_t bits) {
    RM_NV_DATA& d = RM_NV_data;
    // The candidate functions also return non-zero for an older pending copy, so a forced store
    // can send that one when there is no usable fix now.
    if (RM_NV_selectFshCandidate()) {
        d.flash[RM_NV_FSH_W_REASON] = RM_NV_R_FORCED;
        RM_NV_storeFsh(bits);
    }
    if (RM_NV_selectNvCandidate()) {
        d.nvram[RM_NV_NV_W_REASON] = RM_NV_R_FORCED;
        RM_NV_storeNv();
    }
}

void RM_NV_update(uint16_t options) {
    RM_NV_DATA& d = RM_NV_data;
    // The pending flags are set by hand because the store functions return at once without them;
    // the contents are not refreshed from the fix.
    d.flags |= (uint16_t)(RM_NV_F_NV_PENDING | RM_NV_F_FSH_PENDING);
    d.nvram[RM_NV_NV_W_REASON] = RM_NV_R_REWRITE;
    RM_NV_storeNv();
    d.flash[RM_NV_FSH_W_REASON] = RM_NV_R_REWRITE;
    RM_NV_storeFsh(0);
    if (options & 3u)
        d.flags |= RM_NV_F_SKIP;
}

// One pass does at most one of these: skip, serve a stored request, or go through the first-store
// and periodic checks. The reason word is written after the candidate is chosen, because choosing
// one sets it to 0.
void RM_NV_execute(void) {
    RM_NV_DATA& d = RM_NV_data;
    if (d.flags & RM_NV_F_SKIP) {
        d.flags &= (uint16_t)~RM_NV_F_SKIP;
        return;
    }
    bool nvStored = false, fshStored = false;
    if (RM_NV_fixValid() || (d.flags & (RM_NV_F_NV_PENDING | RM_NV_F_FSH_PENDING))) {
        // The request flag stays set until the ephemeris store queue is empty, so a request made
        // at a busy moment is served in a later pass.
        if ((d.flags & RM_NV_F_STORE_REQUESTED) && SDB_isEphStoreQueueEmpty() == 1) {
            RM_NV_force_store(0x2100);
            d.flags &= (uint16_t)~RM_NV_F_STORE_REQUESTED;
            return;
        }
        if ((CF_AL_data.user.lgf_flags & 0x0001u) && !(d.flags & RM_NV_F_FORCE_STORED) &&
            SDB_isEphStoreQueueEmpty() == 1) {
            // A low nibble other than 0xF means that the image lacks at least one of its four
            // lowest validity bits. Choosing a candidate sets the word to 0xFFFF, so this store
            // does not repeat in the next pass.
            if ((d.nvram[RM_NV_NVRAM_VALIDITY_WORD] & 0xFu) != 0xFu && RM_NV_selectNvCandidate()) {
                d.nvram[RM_NV_NV_W_REASON] = RM_NV_R_FIRST;
                RM_NV_storeNv();
                nvStored = true;
            }
            if ((d.flash[RM_NV_FLASH_VALIDITY_WORD] & 0xFu) != 0xFu && RM_NV_selectFshCandidate()) {
                d.flash[RM_NV_FSH_W_REASON] = RM_NV_R_FIRST;
                RM_NV_storeFsh(0);
                d.flags |= RM_NV_F_FORCE_STORED;
                fshStored = true;
            }
        }
    }
    // An NVRAM copy already stored above is not considered again in the same pass.
    if (!nvStored && RM_NV_selectNvCandidate()) {
        int32_t t = UD_TM_DiffToCurrentTime(d.nv_cache.week, d.nv_cache.tow_ms);
        if (t == 0x7FFFFFFF)
            return;
        uint16_t reason = 0;
        // The difference is negative for a cached time in the past: with an interval of 5000,
        // -5001 stores and -5000 does not. A cached time ahead of the current one stores at once,
        // otherwise it would hold the copy back until time caught up. Widening to 64 bits keeps
        // the negation from overflowing.
        if ((int64_t)d.nv_interval_ms < -(int64_t)t || t > 0)
            reason |= RM_NV_R_INTERVAL;
        if (d.nv_cache.quality < d.nv_quality)
            reason |= RM_NV_R_QUALITY;
        if (reason) {
            d.nvram[RM_NV_NV_W_REASON] = reason;
            RM_NV_storeNv();
        }
    }
    if (fshStored)
        return;
    if (RM_NV_selectFshCandidate()) {
        int32_t t = UD_TM_DiffToCurrentTime(d.fsh_cache.week, d.fsh_cache.tow_ms);
        // Holds back all reasons below until the cached copy is more than 15000 ms old: -15000
        // returns, -15001 goes on. Movement or clock drift therefore cannot cause a flash store in
        // every epoch.
        if (t == 0x7FFFFFFF || -(int64_t)t < 15001)
            return;
        // Reasons are bits and add up: interval and movement together give 0x0003.
        uint16_t reason = 0;
        if ((int64_t)d.fsh_interval_ms < -(int64_t)t || t > 0)
            reason |= RM_NV_R_INTERVAL;
        if (UD_UP_calcDistanceTo(d.fsh_cache.x, d.fsh_cache.y, d.fsh_cache.z) > 10000.0)
            reason |= RM_NV_R_MOVED;
        // A change of 25 is tolerated, 26 stores: 130 against a cached 104 is enough.
        if (std::abs((int32_t)xo.offset - (int32_t)d.fsh_cache.clock_hz) >= 26)
            reason |= RM_NV_R_CLOCK;
        if (d.fsh_cache.quality < d.fsh_quality)
            reason |= RM_NV_R_QUALITY;
        if (reason) {
            d.flash[RM_NV_FSH_W_REASON] = reason;
            RM_NV_storeFsh(0);
        }
    }
}

// ------------------------------------------------------------ loading

void RM_NV_NvRequest(void) {
    RM_NV_DATA& d = RM_NV_data;
    if (d.flags & RM_NV_F_NV_REQUESTED)
        return;
    d.flags |= RM_NV_F_NV_REQUESTED;
    RM_GC_sendCmd(0, RM_GC_CMD_NV_REQUEST, 0);
    d.nvram[QBP_W_ID] = QBPMSG_NV_DATA;
}

// Common checks of a returned copy; false when it cannot be copied.
static bool nv_loadable(const QbpMsg* m, uint16_t id, uint16_t plen, uint16_t lineNull, uint16_t lineId,
                        uint16_t lineLen) {
    if (!m) {
        nv_assert(lineNull, "NV_load");
        return false;
    }
    // A wrong id or length is reported, but only a null pointer or a short message is refused. A
    // longer one is accepted because the callers copy just the image size. The line numbers are
    // parameters so that reports from the two callers can be told apart.
    if (m[QBP_W_ID] != id)
        nv_assert(lineId, "NV_load");
    if (m[QBP_W_PLEN] != plen)
        nv_assert(lineLen, "NV_load");
    // A shorter message does not hold the whole image.
    return m[QBP_W_PLEN] >= plen;
}

void RM_NV_loadNvData(QbpMsg* m) {
    RM_NV_DATA& d = RM_NV_data;
    if (d.flags & RM_NV_F_NV_LOADED)
        return;
    if (!nv_loadable(m, QBPMSG_NV_DATA, NV_PLEN, 59, 61, 65))
        return;
    nv_emptyNvram();
    memcpy(d.nvram, m, sizeof d.nvram);
    // The header is rewritten because the image must go out again later as an outgoing message.
    d.nvram[QBP_W_ID] = QBPMSG_NV_DATA;
    d.nvram[QBP_W_FLAGS] = QBP_PORT_NAV;
    d.nvram[QBP_W_PLEN] = NV_PLEN;
    // Has to be set before the validation call, which returns at once for a copy that is not
    // loaded.
    d.flags |= RM_NV_F_NV_LOADED;
    RM_NV_validateNvramLgf();
    d.selected = RM_NV_selectYuongestLgf();
    // Taken from the message and not from the image, which validation may just have emptied.
    RM_NV_loadNvCache(m);
}

void RM_NV_loadFshData(QbpMsg* m) {
    RM_NV_DATA& d = RM_NV_data;
    if (d.flags & RM_NV_F_FSH_LOADED)
        return;
    // The copy arrives under one message id and is kept under another, since the image doubles as
    // the storage request that writes it back.
    if (!nv_loadable(m, QBPMSG_CFG_LGF, FSH_PLEN, 109, 111, 115))
        return;
    memcpy(d.flash, m, sizeof d.flash);
    d.flash[QBP_W_ID] = QBPMSG_DATA_CFG;
    d.flash[QBP_W_FLAGS] = QBP_PORT_NAV;
    d.flash[QBP_W_PLEN] = FSH_PLEN;
    d.flash[RM_NV_FSH_W_OP] = NV_OP_WRITE;
    d.flags |= RM_NV_F_FSH_LOADED;
    RM_NV_validateFshLgf();
    d.selected = RM_NV_selectYuongestLgf();
    RM_NV_loadFshCache(m);
}

// ------------------------------------------------------------ validation

void RM_NV_calcLlaFromXyz(UD_position* out, int32_t x, int32_t y, int32_t z) {
    if (!out)
        return;
    out->x = x;
    out->y = y;
    out->z = z;
    UD_UP_calcLlaFromXyz(out);
}

// Height window and time-of-week range of one copy; false when emptied.
static bool nv_checkCopy(const uint16_t* w, uint16_t validityWord, uint16_t xWord, uint16_t towWord,
                         uint16_t assertLine) {
    // Only fields whose validity bit is set are checked, so a copy with neither position nor time
    // passes. A height outside the configured window raises an assertion, a bad time of week just
    // fails.
    const uint16_t v = w[validityWord];
    if (v & RM_NV_VALID_POS) {
        UD_position p{};
        RM_NV_calcLlaFromXyz(&p, qbp_get_i32(w, xWord), qbp_get_i32(w, xWord + 2), qbp_get_i32(w, xWord + 4));
        if (p.alt < (double)CF_DY_data.min_alt || p.alt > (double)CF_DY_data.max_alt) {
            nv_assert(assertLine, "NV_util");
            return false;
        }
    }
    if ((v & RM_NV_VALID_TIME) && qbp_get32(w, towWord) > UD_TM_MS_PER_WEEK)
        return false;
    return true;
}

void RM_NV_validateNvramLgf(void) {
    RM_NV_DATA& d = RM_NV_data;
    // Runs only when both the limits and the loaded copy are there. Whichever arrives second
    // triggers the check, and the validated flag prevents a repeat.
    if ((d.flags & (RM_NV_F_DYNAMICS | RM_NV_F_NV_LOADED)) != (RM_NV_F_DYNAMICS | RM_NV_F_NV_LOADED) ||
        (d.flags & RM_NV_F_NV_VALID))
        return;
    if (!nv_checkCopy(d.nvram, RM_NV_NVRAM_VALIDITY_WORD, RM_NV_NV_W_X, RM_NV_NV_W_TOW, 90))
        nv_emptyNvram();
    // Set even for an emptied copy: the flag says that the check is done, while the validity word
    // says what can be used.
    d.flags |= RM_NV_F_NV_VALID;
    d.selected = RM_NV_selectYuongestLgf();
}

void RM_NV_validateFshLgf(void) {
    RM_NV_DATA& d = RM_NV_data;
    if ((d.flags & (RM_NV_F_DYNAMICS | RM_NV_F_FSH_LOADED)) != (RM_NV_F_DYNAMICS | RM_NV_F_FSH_LOADED) ||
        (d.flags & RM_NV_F_FSH_VALID))
        return;
    if (!nv_checkCopy(d.flash, RM_NV_FLASH_VALIDITY_WORD, RM_NV_FSH_W_X, RM_NV_FSH_W_TOW, 123))
        nv_emptyFlash();
    d.flags |= RM_NV_F_FSH_VALID;
    d.selected = RM_NV_selectYuongestLgf();
}

void RM_NV_validateLgf(void) {
    RM_NV_DATA& d = RM_NV_data;
    d.flags |= RM_NV_F_DYNAMICS;
    // Cleared so that loaded copies are checked again against the limits that have just arrived.
    d.flags &= (uint16_t)~(RM_NV_F_NV_VALID | RM_NV_F_FSH_VALID);
    RM_NV_validateNvramLgf();
    RM_NV_validateFshLgf();
}

// A copy that is not validated or has no valid time counts as week 0, time 0. The week decides
// first, then the time of week: 2101/0 beats 2100/5000. On a tie the NVRAM copy wins.
uint32_t RM_NV_selectYuongestLgf(void) {
    const RM_NV_DATA& d = RM_NV_data;
    uint16_t nvWeek = 0, fshWeek = 0;
    uint32_t nvTow = 0, fshTow = 0;
    if ((d.nvram[RM_NV_NVRAM_VALIDITY_WORD] & RM_NV_VALID_TIME) && (d.flags & RM_NV_F_NV_VALID)) {
        nvWeek = d.nvram[RM_NV_NV_W_WEEK];
        nvTow = qbp_get32(d.nvram, RM_NV_NV_W_TOW);
    }
    if ((d.flash[RM_NV_FLASH_VALIDITY_WORD] & RM_NV_VALID_TIME) && (d.flags & RM_NV_F_FSH_VALID)) {
        fshWeek = d.flash[RM_NV_FSH_W_WEEK];
        fshTow = qbp_get32(d.flash, RM_NV_FSH_W_TOW);
    }
    if (fshWeek > nvWeek || (fshWeek == nvWeek && fshTow > nvTow))
        return RM_NV_SEL_FLASH;
    if (nvWeek != 0)
        return RM_NV_SEL_NVRAM;
    return RM_NV_SEL_NONE;
}

// ------------------------------------------------------------ getters

// Whether a copy answers the getters: selected, or none selected and validated.
static bool nv_usable(uint32_t which) {
    const RM_NV_DATA& d = RM_NV_data;
    if (d.selected == which)
        return true;
    // A selected copy shuts out the other one even for data it lacks: with NVRAM selected but
    // without a clock bit, the clock getter returns -1 and does not turn to flash.
    if (d.selected != RM_NV_SEL_NONE)
        return false;
    return (d.flags & (which == RM_NV_SEL_NVRAM ? RM_NV_F_NV_VALID : RM_NV_F_FSH_VALID)) != 0;
}

// Either pointer may be null, and on -1 neither output is touched.
int RM_NV_getLgfMclkOffset(int32_t* offset, uint16_t* source) {
    const RM_NV_DATA& d = RM_NV_data;
    int32_t o;
    uint16_t s;
    if (nv_usable(RM_NV_SEL_NVRAM) && (d.nvram[RM_NV_NVRAM_VALIDITY_WORD] & RM_NV_VALID_CLOCK)) {
        o = qbp_get_i32(d.nvram, RM_NV_NV_W_CLOCK);
        s = RM_NV_SEL_NVRAM;
    } else if (nv_usable(RM_NV_SEL_FLASH) && (d.flash[RM_NV_FLASH_VALIDITY_WORD] & RM_NV_VALID_CLOCK)) {
        o = (int16_t)d.flash[RM_NV_FSH_W_CLOCK];
        s = RM_NV_SEL_FLASH;
    } else {
        return -1;
    }
    if (offset)
        *offset = o;
    if (source)
        *source = s;
    return 0;
}

int RM_NV_getLgfPosition(RM_NV_position* out) {
    const RM_NV_DATA& d = RM_NV_data;
    const uint16_t* n = d.nvram;
    const uint16_t* f = d.flash;
    const bool fshPos = (d.flags & RM_NV_F_FSH_VALID) && (f[RM_NV_FLASH_VALIDITY_WORD] & RM_NV_VALID_POS);
    UD_position p{};
    if (nv_usable(RM_NV_SEL_NVRAM) && (n[RM_NV_NVRAM_VALIDITY_WORD] & RM_NV_VALID_POS)) {
        RM_NV_calcLlaFromXyz(&p, qbp_get_i32(n, RM_NV_NV_W_X), qbp_get_i32(n, RM_NV_NV_W_X + 2),
                             qbp_get_i32(n, RM_NV_NV_W_X + 4));
        double height = p.alt;
        // Latitude, longitude and uncertainty come from the NVRAM copy, but a validated flash
        // position supplies the height, even when flash is not the selected copy.
        if (fshPos) {
            UD_position q{};
            RM_NV_calcLlaFromXyz(&q, qbp_get_i32(f, RM_NV_FSH_W_X), qbp_get_i32(f, RM_NV_FSH_W_X + 2),
                                 qbp_get_i32(f, RM_NV_FSH_W_X + 4));
            height = q.alt;
        }
        if (out) {
            out->lat = p.lat;
            out->lon = p.lon;
            out->height = height;
            out->alt_unc = QPOSLIB_DBL_qbp2dbl(&n[RM_NV_NV_W_ALT_UNC]);
        }
        return 0;
    }
    if (nv_usable(RM_NV_SEL_FLASH) && (f[RM_NV_FLASH_VALIDITY_WORD] & RM_NV_VALID_POS)) {
        RM_NV_calcLlaFromXyz(&p, qbp_get_i32(f, RM_NV_FSH_W_X), qbp_get_i32(f, RM_NV_FSH_W_X + 2),
                             qbp_get_i32(f, RM_NV_FSH_W_X + 4));
        if (out) {
            out->lat = p.lat;
            out->lon = p.lon;
            out->height = p.alt;
            out->alt_unc = QPOSLIB_DBL_qbp2dbl(&f[RM_NV_FSH_W_ALT_UNC]);
        }
        return 0;
    }
    return -1;
}

// With a selected copy the result is the matching bits, otherwise just 1 or 0. Validity 0x0002
// asked with 0x0003 gives 2, so callers should test for non-zero only.
uint16_t RM_NV_isLgfValid(uint16_t bits) {
    const RM_NV_DATA& d = RM_NV_data;
    switch (d.selected) {
        case RM_NV_SEL_NVRAM: return (uint16_t)(d.nvram[RM_NV_NVRAM_VALIDITY_WORD] & bits);
        case RM_NV_SEL_FLASH: return (uint16_t)(d.flash[RM_NV_FLASH_VALIDITY_WORD] & bits);
        default: break;
    }
    if ((d.flags & RM_NV_F_NV_VALID) && (d.nvram[RM_NV_NVRAM_VALIDITY_WORD] & bits))
        return 1;
    if ((d.flags & RM_NV_F_FSH_VALID) && (d.flash[RM_NV_FLASH_VALIDITY_WORD] & bits))
        return 1;
    return 0;
}
