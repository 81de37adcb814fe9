// Configuration receivers: the records' start values and the copies of
// the section echoes' fields. The algorithm record also holds the user
// block from the start-up defaults and its debug message (0x0603 kind 9).
#include "nav_config.h"

#include <cmath>
#include <cstring>

#include "krn_trace.h"
#include "mp_qt.h"
#include "qbp_bus.h"
#include "qbp_msg.h"
#include "qposlib.h"

// Keeps the configuration records and fills them from section messages. The init functions set
// start values; each receiver then checks that the message reaches its last field and copies the
// fields from fixed byte offsets. The tracker channel count has two sources, a version section and
// the track messages, which can arrive in either order, so file-level flags remember what was seen
// and limit the warning to one per run. The datum is the one record that is also checked for
// plausibility before it is taken over.
CF_AL_DATA CF_AL_data;
// The zero axes make CF_DA_isUsable refuse this start value, so no conversion can rest on it
// before a datum arrives.
CF_DA_DATA CF_DA_data = {0.0, 0.0, 0.0, 0, 0, 0, 1, {0}};
CF_DY_DATA CF_DY_data;
int16_t CF_AN_data;
uint16_t CF_CL_data;
CF_PP_DATA CF_PP_data;
CF_IT_DATA CF_IT_data;
CF_RC_DATA CF_RC_data;

namespace {

// 1 when the message holds the byte `last` (counted from its start).
bool holds(const QbpMsg* m, uint32_t last) {
    // A message of 15 words has 30 bytes and so holds byte 29 but not byte 30. Null yields false,
    // which lets receivers call this without a null check of their own.
    return m && qbp_total_words(m) * 2u > last;
}

// Offsets are in bytes but must be even, since the division by 2 drops the odd part.
uint16_t u16_at(const QbpMsg* m, uint32_t byte) { return m[byte / 2]; }
int16_t i16_at(const QbpMsg* m, uint32_t byte) { return (int16_t)m[byte / 2]; }

// The source must be a string literal: sizeof counts its characters with the terminator, while a
// pointer would give the pointer's size.
#define CF_ASSERT(line, source) QPOS_AssertHandler((line), (source), (uint16_t)sizeof(source))

// The channel count the last version section of the engine run named, and
// whether one did; whether their disagreement with the track messages has
// been traced.
uint16_t versionChannels;
// Tells a section that named 0 channels from no section at all.
bool versionSeen;
bool disagreementTraced;

void trace_disagreement(void) {
    // Both receiving paths call this, because either count may come last. It stays silent until
    // both are known; a section naming 16 against a detected 12 is traced once.
    const uint16_t track = MP_channelCountDetected;
    if (!versionSeen || !track || versionChannels == track || disagreementTraced)
        return;
    disagreementTraced = true;
    KRN_TraceF("WARNING: CF_AL_processConfigMessage: the version section names %u tracker channels, "
               "the track messages show %u: %u are used\n",
               (unsigned)versionChannels, (unsigned)track, (unsigned)track);
}

}  // namespace

// The trace compares MP_channelCountDetected, not the argument, so that count must be set before
// this call for a disagreement to show here.
void CF_AL_takeTrackChannels(uint16_t channels) {
    CF_AL_data.channels = channels;
    trace_disagreement();
}

void CF_DY_init(void) { memset(&CF_DY_data, 0, sizeof CF_DY_data); }
void CF_PP_init(void) { memset(&CF_PP_data, 0, sizeof CF_PP_data); }
void CF_AN_init(void) { CF_AN_data = 0; }
void CF_CL_init(void) { CF_CL_data = 0; }
void CF_IT_init(void) { memset(&CF_IT_data, 0, sizeof CF_IT_data); }
void CF_RC_init(void) { memset(&CF_RC_data, 0, sizeof CF_RC_data); }

void CF_DY_processConfigMessage(QbpMsg* m) {
    if (!m)
        return;
    if (qbp_id(m) != QBPMSG_CFG_DYNAMICS)
        CF_ASSERT(30, "DY_processConfigMessage");
    // 29 is the second byte of the last field read, at offset 28. A field added further on must
    // raise this limit.
    if (!holds(m, 29))
        return;
    CF_DY_data.word0 = u16_at(m, 12);
    CF_DY_data.max_speed = u16_at(m, 14);
    CF_DY_data.word2 = u16_at(m, 16);
    CF_DY_data.max_vspeed = u16_at(m, 18);
    CF_DY_data.word4 = u16_at(m, 20);
    CF_DY_data.max_hacc = u16_at(m, 22);
    CF_DY_data.max_alt = u16_at(m, 24);
    CF_DY_data.min_alt = i16_at(m, 26);
    CF_DY_data.min_cn0 = u16_at(m, 28);
}

void CF_AL_processConfigMessage(QbpMsg* m) {
    if (!m)
        return;
    CF_AL_DATA& al = CF_AL_data;
    if (qbp_id(m) == QBPMSG_CFG_VERSION) {
        if (!holds(m, 117))
            return;
        // Bit 0 tells whether the capability word is present. Without it the value already held
        // stays, which is -1 after CF_AL_init.
        if (u16_at(m, 84) & 0x0001u)
            al.tracker_dc_caps = i16_at(m, 104);
        versionChannels = u16_at(m, 116);
        versionSeen = true;
        // A version section arriving after the track messages must not overwrite the count they
        // showed.
        if (MP_channelCountDetected)
            al.channels = MP_channelCountDetected;
        else
            al.channels = versionChannels;
        trace_disagreement();
        al.tcxo_ppb = i16_at(m, 92);
    } else if (qbp_id(m) == QBPMSG_CFG_ALGORITHM) {
        if (!holds(m, 43))
            return;
        al.nav_algorithm = u16_at(m, 12);
        al.allow_2d = u16_at(m, 14);
        al.alt_aiding = u16_at(m, 16);
        al.timeout_2d_start = u16_at(m, 18);
        al.timeout_2d_reacq = u16_at(m, 20);
        al.min_soft_elev = u16_at(m, 22);
        al.min_hard_elev = u16_at(m, 24);
        al.sdb_flags = u16_at(m, 28);
        al.tracker_dc = u16_at(m, 30);
        al.search_dc = u16_at(m, 32);
        al.lna_config = u16_at(m, 34);
        al.sbas_mode = u16_at(m, 36);
        al.prefilter = u16_at(m, 38);
        al.raim_mode = u16_at(m, 40);
        al.post_filter = u16_at(m, 42);
        // The message was built by CF_AL_init from the user block, so it does not reflect the
        // fields just copied.
        QBP_SendQbpMsg(al.al_debug_msg);
    }
}

void CF_AN_processConfigMessage(QbpMsg* m) {
    if (holds(m, 27))
        CF_AN_data = i16_at(m, 26);
}

void CF_CL_processConfigMessage(QbpMsg* m) {
    if (!m || qbp_id(m) != QBPMSG_CFG_CONTROL || !holds(m, 13))
        return;
    // Commands other than 10 and 11 leave the bit as it was.
    uint16_t command = u16_at(m, 12);
    if (command == 10)
        CF_CL_data &= (uint16_t)~CF_CL_NO_FIX;
    else if (command == 11)
        CF_CL_data |= CF_CL_NO_FIX;
}

void CF_DA_processConfigMessage(QbpMsg* m) {
    if (!m)
        return;
    if (qbp_id(m) != QBPMSG_CFG_DATUM)
        CF_ASSERT(32, "DA_processConfigMessage");
    if (!holds(m, 49))
        return;
    // The datum is assembled in a local copy and published in one assignment, so a rejected one
    // leaves no mixed fields behind.
    CF_DA_DATA d;
    memset(&d, 0, sizeof d);
    d.a = QPOSLIB_DBL_qbp2dbl(m + 10);
    // The message carries the flattening f. For f = 1/298.257223563 and a = 6378137 this gives e2
    // = 0.00669438 and b = 6356752.3 m.
    double f = QPOSLIB_DBL_qbp2dbl(m + 13);
    d.e2 = 2.0 * f - f * f;
    d.b = (1.0 - f) * d.a;
    d.dx = i16_at(m, 12);
    d.dy = i16_at(m, 14);
    d.dz = i16_at(m, 16);
    d.index = u16_at(m, 48);
    qbp_get_bytes(m, 32, d.name, sizeof d.name);
    // A datum from storage is used only when its ellipsoid is one.
    if (!CF_DA_isUsable(&d)) {
        CF_ASSERT(33, "DA_processConfigMessage");
        return;
    }
    CF_DA_data = d;
}

void CF_PP_processConfigMessage(QbpMsg* m) {
    if (!m)
        return;
    if (qbp_id(m) != QBPMSG_CFG_POSPINNING)
        CF_ASSERT(30, "PP_processConfigMessage");
    if (!holds(m, 27))
        return;
    // These offsets are in words: 6 and 9 are bytes 12 and 18, so the two doubles end right before
    // the timeout at byte 24.
    CF_PP_data.pos_threshold = QPOSLIB_DBL_qbp2dbl(m + 6);
    CF_PP_data.vel_threshold = QPOSLIB_DBL_qbp2dbl(m + 9);
    CF_PP_data.update_timeout = u16_at(m, 24);
    CF_PP_data.deep_mode_delay = u16_at(m, 26);
}

void CF_IT_processConfigMessage(QbpMsg* m) {
    if (!holds(m, 23))
        return;
    CF_IT_data.control = u16_at(m, 12);
    CF_IT_data.sleep_time = qbp_get32(m, 8);
    CF_IT_data.fix_time = u16_at(m, 20);
    CF_IT_data.wait_time = u16_at(m, 22);
}

void CF_RC_processConfigMessage(QbpMsg* m) {
    if (!holds(m, 15))
        return;
    CF_RC_data.enable = u16_at(m, 12);
    CF_RC_data.interval = u16_at(m, 14);
}

void CF_DA_init(void) {
    memset(&CF_DA_data, 0, sizeof CF_DA_data);
    CF_DA_data.index = 1;
}

int CF_DA_isUsable(const CF_DA_DATA* d) {
    if (!d || !std::isfinite(d->a) || !std::isfinite(d->e2) || !std::isfinite(d->b))
        return 0;
    // The range test on a is what refuses a zeroed record. An e2 of 0, a sphere, is accepted.
    if (!(d->a > 6300000.0 && d->a < 6400000.0) || !(d->e2 >= 0.0 && d->e2 < 0.01))
        return 0;
    return std::fabs(d->b - d->a * std::sqrt(1.0 - d->e2)) < 1.0 ? 1 : 0;
}

void CF_AL_init(void) {
    memset(&CF_AL_data, 0, sizeof CF_AL_data);
    CF_AL_data.lna_config = 1;
    CF_AL_data.channels = 12;
    CF_AL_data.tcxo_ppb = 500;
    // The channel comparison starts afresh with the record, so a new run can trace its own
    // disagreement.
    versionChannels = 0;
    versionSeen = false;
    disagreementTraced = false;
    CF_AL_data.tracker_dc_caps = -1;
    CF_AL_USER& u = CF_AL_data.user;
    u.lgf_flags = 0;
    // 15 sets both two-bit fields to 3.
    u.first_fix_opt = 15;
    u.dr_speed_limit = 0.0;
    u.dr_speed_decay = 0.95;
    u.dr_time_low = 10;
    u.dr_time_high = 4;
    u.hdop_threshold = 30;
    u.ura_limit = -1;
    // Must come after the defaults above, which it may overwrite, and before the message below,
    // which copies the result.
    USER_SDK_NAV_init(&u);

    uint16_t* m = CF_AL_data.al_debug_msg;
    QBP_InitQbpMsg(m, CF_AL_DEBUG_WORDS, QBPMSG_DEBUG_DATA, 3);
    m[3] = 9;
    m[4] = u.lgf_flags;
    m[5] = u.first_fix_opt;
    // Each double takes three words, 6 to 8 and 9 to 11, so the next field starts at word 12 and
    // the last one fills word 15 of the 16.
    QPOSLIB_DBL_dbl2qbp(m + 6, u.dr_speed_limit);
    QPOSLIB_DBL_dbl2qbp(m + 9, u.dr_speed_decay);
    m[12] = u.dr_time_low;
    m[13] = u.dr_time_high;
    m[14] = u.hdop_threshold;
    // The off value -1 travels as 0xFFFF.
    m[15] = (uint16_t)u.ura_limit;
}
