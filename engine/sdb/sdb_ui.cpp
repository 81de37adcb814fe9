// UTC and ionosphere parameters: the raw page record `UIc` of subframe 4
// page 18, its decoding into `db`, the defaults, the bus messages 0x020A and
// 0x0213 and the flash sections 20 and 21.
#include "sdb_utc.h"

#include <cmath>
#include <cstring>

#include "agps_interface.h"
#include "nav_config.h"
#include "qbp_bus.h"
#include "qbp_ring.h"
#include "qposlib.h"
#include "sdb_calls.h"
#include "sdb_core.h"
#include "sdb_sf.h"
#include "tm_conv.h"

// Collects the UTC and ionosphere page piece by piece over several receptions and turns it into
// scaled values. sdb_ui_Encode merges good words into UIc and, once nothing is pending, rebuilds
// the page, rejects the default fill pattern and passes the record to sdb_ui_StoreBrdcRecord. That
// decodes into db, sends both messages, runs the registered callbacks and, when GPS time is known,
// queues both flash sections. Send and store functions read db, so it has to be updated first.
// sdb_ui_Init belongs before the first merge, because a zeroed UIc has no pending bits and so
// counts as complete.
SDB_DbBlock db;
SDB_UiRecord UIc;
// Keys of the last pages sent to flash, oldest first; 0 marks a free slot.
uint16_t g_sdb_UIStored[8];

// Pending bits of the raw page.
#define UI_A_W10LOW 0x0001u
#define UI_A_KEY 0x0002u
#define UI_A_ID 0x0004u
// Not a data bit: it stays set until the page is published with a known time, so UI_A_DATA leaves
// it out.
#define UI_A_UNPUBLISHED 0x0008u
#define UI_A_DATA (UI_A_W10LOW | UI_A_KEY | UI_A_ID)
// Word 10 has two parts but mask B has only this bit left for it, so its low part is tracked by
// bit 0 of mask A.
#define UI_B_W10HIGH 0x8000u

// 3 words before the fields plus the 17 written by PutUtcFields; the section has 7 + 17 = 24.
#define UI_UTC_MSG_WORDS 20
// 8 words before the coefficients plus 8 doubles of 3 words each; the section has 10 + 24 = 34.
#define UI_IONO_MSG_WORDS 32
#define UI_UTC_SECTION_WORDS 24
#define UI_IONO_SECTION_WORDS 34
#define UI_ERASE_WORDS 8

static uint16_t s_utcMsg[UI_UTC_MSG_WORDS];
static uint16_t s_ionoMsg[UI_IONO_MSG_WORDS];
static uint16_t s_utcSection[UI_UTC_SECTION_WORDS];
static uint16_t s_ionoSection[UI_IONO_SECTION_WORDS];
static uint16_t s_eraseMsg[2][UI_ERASE_WORDS];
static uint16_t s_sendCounter;

namespace {

// Data parts of the page record: word, low bit, bit count, first byte, and
// the pending bits of mask B (or mask A) cleared with the word.
struct UiPart {
    uint8_t word, shift, bits, byte;
};
// Bits 0 to 5 of a word are not kept. The ID byte of word 3 and both bytes of word 8 that form the
// key are missing here because the record holds them in id and key.
const UiPart kParts[] = {
    {1, 14, 16, 0},  {1, 6, 8, 2},   {3, 14, 8, 3},   {3, 6, 8, 4},   {4, 22, 8, 5},
    {4, 6, 16, 6},   {5, 14, 16, 8}, {5, 6, 8, 10},   {6, 22, 8, 11}, {6, 6, 16, 12},
    {7, 14, 16, 14}, {7, 6, 8, 16},  {8, 22, 8, 17},  {9, 14, 16, 18}, {9, 6, 8, 20},
    {10, 22, 8, 21}, {10, 6, 16, 22},
};

// Mask B bits of words 1 to 9 (word 10: bit 15 and mask A bit 0).
uint16_t MaskBOfWord(int n) {
    switch (n) {
    case 1: return 0x0003u;
    case 3: return 0x000Cu;
    case 4: return 0x0030u;
    case 5: return 0x00C0u;
    case 6: return 0x0300u;
    case 7: return 0x0C00u;
    case 8: return 0x1000u;
    case 9: return 0x6000u;
    default: return 0;
    }
}

bool Good(uint32_t flags, int n) { return (flags & SDB_WF_MASK(n)) == 0; }

// 16-bit parts lie high byte first, the order PutPart writes; both must change together.
uint32_t GetPart(const SDB_UiRecord* r, const UiPart& p) {
    uint32_t v = r->data[p.byte];
    if (p.bits == 16)
        v = (v << 8) | r->data[p.byte + 1];
    return v;
}

void PutPart(SDB_UiRecord* r, const UiPart& p, uint32_t word) {
    const uint32_t v = sdb_bits(word, p.shift, p.bits);
    if (p.bits == 16) {
        r->data[p.byte] = (uint8_t)(v >> 8);
        r->data[p.byte + 1] = (uint8_t)v;
    } else {
        r->data[p.byte] = (uint8_t)v;
    }
}

bool Complete(const SDB_UiRecord* r) { return r->mask_b == 0 && (r->mask_a & UI_A_DATA) == 0; }

// A key of 0 is never reported as stored, since 0 means a free slot.
bool KeyStored(uint16_t key) {
    for (uint16_t k : g_sdb_UIStored)
        if (k != 0 && k == key)
            return true;
    return false;
}

void RememberKey(uint16_t key) {
    for (auto& k : g_sdb_UIStored)
        if (k == 0) {
            k = key;
            return;
        }
    // All eight slots are taken: drop the oldest key and append the new one at the end.
    memmove(g_sdb_UIStored, g_sdb_UIStored + 1, sizeof g_sdb_UIStored - sizeof g_sdb_UIStored[0]);
    g_sdb_UIStored[7] = key;
}

// bit0 is the flag for broadcast data and bit1 the one for assistance; other sources, such as the
// defaults, need no flag.
bool StoreAllowed(uint16_t source, uint16_t bit0, uint16_t bit1) {
    if (source == 0)
        return (CF_AL_data.sdb_flags & bit0) != 0;
    if (source == 1)
        return (CF_AL_data.sdb_flags & bit1) != 0;
    return true;
}

void PutDouble(uint16_t* m, size_t word, double v) { (void)QPOSLIB_DBL_dbl2qbp(m + word, v); }
double GetDouble(const uint16_t* m, size_t word) { return QPOSLIB_DBL_qbp2dbl(m + word); }

// UTC fields from the reception week on, at word k (the 0x020A message
// and the section 20 record share this order).
void PutUtcFields(uint16_t* m, size_t k, const SDB_UTC& u) {
    m[k] = u.rx_week;
    qbp_put32(m, k + 1, (uint32_t)u.rx_tow_s);
    k += 3;
    PutDouble(m, k, u.a0);
    PutDouble(m, k + 3, u.a1);
    qbp_put32(m, k + 6, u.tot);
    m[k + 8] = (uint16_t)u.dt_ls;
    m[k + 9] = u.wn_t;
    m[k + 10] = u.wn_lsf;
    m[k + 11] = u.dn;
    m[k + 12] = (uint16_t)u.dt_lsf;
    m[k + 13] = u.source;
}

void PutCoefficients(uint16_t* m, size_t k, const SDB_IONO& io) {
    for (int j = 0; j < 4; j++)
        PutDouble(m, k + 3 * (size_t)j, io.alpha[j]);
    for (int j = 0; j < 4; j++)
        PutDouble(m, k + 12 + 3 * (size_t)j, io.beta[j]);
}

void SendErase(uint16_t section) {
    // Each section has its own buffer, so building one request leaves the other's words alone.
    uint16_t* m = s_eraseMsg[section == 20 ? 0 : 1];
    QBP_InitQbpMsg(m, UI_ERASE_WORDS, QBPMSG_DATA_CFG, QBP_PORT_NAV);
    m[3] = section;
    m[4] = 2;
    QBP_SendQbpMsg(m);
}

}  // namespace

SDB_UTC* SDB_GetUtcPtr(void) { return &db.utc; }
SDB_IONO* SDB_GetIonoPtr(void) { return &db.iono; }
void SDB_SendUtc(void) { db_utc_Send(); }
void SDB_SendIono(void) { db_iono_Send(); }

// ------------------------------------------------------------ raw page

void sdb_ui_Init(void) {
    memset(&UIc, 0, sizeof UIc);
    // All ones marks every part as pending and the page as not yet published with time.
    UIc.mask_a = 0xFFFFu;
    UIc.mask_b = 0xFFFFu;
}

int16_t sdb_ui_Decode(uint32_t* out, const SDB_UiRecord* r, uint16_t mask_a, uint16_t mask_b) {
    // The caller's masks choose which pending bits matter; the unpublished bit never blocks a
    // rebuild.
    if ((r->mask_a & mask_a & UI_A_DATA) != 0 || (r->mask_b & mask_b) != 0)
        return -1;
    for (int n = 0; n < 10; n++)
        out[n] = 0;
    for (const auto& p : kParts)
        out[p.word - 1] |= GetPart(r, p) << p.shift;
    // Put back the fields held outside data: the ID byte on top of word 3, then tot and WNt, the
    // low and high bytes of the key, into word 8.
    out[2] |= (uint32_t)(r->id & 0xFFu) << 22;
    out[7] |= ((uint32_t)(r->key & 0xFFu) << 14) | ((uint32_t)(r->key >> 8) << 6);
    return 0;
}

int16_t sdb_ui_Decode2(SDB_UTC* utc, SDB_IONO* iono, const uint32_t* w, const SDB_UiRecord* r) {
    static const int kAlphaExp[4] = {-30, -27, -24, -24};
    static const int kBetaExp[4] = {11, 14, 16, 16};
    const int32_t a[4] = {sdb_sbits(w[2], 14, 8), sdb_sbits(w[2], 6, 8), sdb_sbits(w[3], 22, 8),
                          sdb_sbits(w[3], 14, 8)};
    const int32_t b[4] = {sdb_sbits(w[3], 6, 8), sdb_sbits(w[4], 22, 8), sdb_sbits(w[4], 14, 8),
                          sdb_sbits(w[4], 6, 8)};
    // Reception time has 16 s steps: 345610 s is kept as 21600 and comes back as 345600 s.
    const int32_t tow_s = (int32_t)r->rx_tow16 * 16;
    if (iono != nullptr) {
        for (int j = 0; j < 4; j++) {
            iono->alpha[j] = std::ldexp((double)a[j], kAlphaExp[j]);
            iono->beta[j] = std::ldexp((double)b[j], kBetaExp[j]);
        }
        iono->rx_week = r->rx_week;
        iono->rx_tow_s = tow_s;
        iono->source = SDB_UTC_SOURCE_BRDC;
    }
    if (utc != nullptr) {
        // a0 is 32 bits wide and spans two words: 24 bits from word 7, then the top 8 of word 8.
        // The cast to int32_t below supplies the sign.
        const uint32_t a0 = (sdb_bits(w[6], 6, 24) << 8) | sdb_bits(w[7], 22, 8);
        utc->a1 = std::ldexp((double)sdb_sbits(w[5], 6, 24), -50);
        utc->a0 = std::ldexp((double)(int32_t)a0, -30);
        // Units of 4096 s: a byte of 144 gives 589824 s.
        utc->tot = sdb_bits(w[7], 14, 8) * 4096u;
        utc->wn_t = (uint16_t)sdb_bits(w[7], 6, 8);
        utc->dt_ls = (int16_t)sdb_sbits(w[8], 22, 8);
        utc->wn_lsf = (uint16_t)sdb_bits(w[8], 14, 8);
        utc->dn = (uint16_t)sdb_bits(w[8], 6, 8);
        utc->dt_lsf = (int16_t)sdb_sbits(w[9], 22, 8);
        utc->rx_week = r->rx_week;
        utc->rx_tow_s = tow_s;
        utc->source = SDB_UTC_SOURCE_BRDC;
    }
    return 0;
}

// Refreshes db from UIc without sending or storing; an incomplete page leaves db untouched.
int16_t sdb_ui_Get(void) {
    uint32_t w[10];
    if (sdb_ui_Decode(w, &UIc, 0xFFFFu, 0xFFFFu) != 0)
        return -1;
    return sdb_ui_Decode2(&db.utc, &db.iono, w, &UIc);
}

int16_t sdb_ui_StoreBrdcRecord(SDB_UiRecord* r) {
    if (((r->id >> 8) & 3u) == SDB_UTC_SOURCE_DEFAULTS)
        return -1;
    if (!Complete(r))
        return -6;
    if (!(r->mask_a & UI_A_UNPUBLISHED))
        return -5;
    uint16_t week = 0;
    uint32_t tow_ms = 0;
    // Time counts as known only with both week and time of week, from the joint call or, failing
    // that, from the two separate ones.
    bool known = sdb_GetGpsWeekTow(&week, &tow_ms) == 0 ||
                 (sdb_GetGpsWeek(&week) == 0 && sdb_GetGpsTow(&tow_ms) == 0);
    uint32_t w[10];
    if (known) {
        // Cleared before the key check, so a page whose key is already stored returns -2 once and
        // -5 on later calls.
        r->mask_a &= (uint16_t)~UI_A_UNPUBLISHED;
        r->rx_week = week;
        r->rx_tow16 = (uint16_t)(tow_ms / 16000u);
        if (KeyStored(r->key))
            return -2;
        if (sdb_ui_Decode(w, r, 0xFFFFu, 0xFFFFu) != 0)
            return -3;
        (void)sdb_ui_Decode2(&db.utc, &db.iono, w, r);
        db_utc_Store();
        db_iono_Store();
        RememberKey(r->key);
    } else {
        // Without time the page is decoded and sent, but neither stored nor remembered. The
        // unpublished bit stays set, so a later sdb_ui_StoreBrdc can publish the same record again
        // with time.
        if (sdb_ui_Decode(w, r, 0xFFFFu, 0xFFFFu) != 0)
            return -3;
        (void)sdb_ui_Decode2(&db.utc, &db.iono, w, r);
    }
    db_utc_Send();
    db_iono_Send();
    // Both callbacks are optional and run after db holds the new values.
    if (EXT_AG_interface.AG_utcParameters != nullptr)
        (void)EXT_AG_interface.AG_utcParameters();
    if (EXT_AG_interface.AG_ionoParameters != nullptr)
        (void)EXT_AG_interface.AG_ionoParameters();
    return 0;
}

void sdb_ui_StoreBrdc(void) { (void)sdb_ui_StoreBrdcRecord(&UIc); }

int16_t sdb_ui_Encode(const uint32_t* words, uint32_t flags, uint16_t source) {
    // Word 8 carries the key that tells which page the other words belong to, so without it
    // nothing can be merged.
    if (words == nullptr || !Good(flags, 8))
        return 0;
    const uint16_t key = (uint16_t)((sdb_bits(words[7], 6, 8) << 8) | sdb_bits(words[7], 14, 8));
    // A different key means new page content: start over, so that words of two pages never mix.
    // Repeats of a page already complete are ignored.
    if ((UIc.mask_a & UI_A_KEY) || UIc.key != key)
        sdb_ui_Init();
    else if (Complete(&UIc))
        return 0;
    if ((UIc.mask_a & UI_A_ID) && Good(flags, 3)) {
        const uint16_t s = (uint16_t)(source & 3u);
        // The source is taken along with the ID byte and written to both two-bit fields: source 1
        // adds 0x0500.
        UIc.id = (uint16_t)(sdb_bits(words[2], 22, 8) | (s << 8) | (s << 10));
        UIc.mask_a &= (uint16_t)~UI_A_ID;
    }
    UIc.key = key;
    UIc.mask_a &= (uint16_t)~UI_A_KEY;
    for (int n = 1; n <= 10; n++) {
        if (n == 2 || !Good(flags, n))
            continue;
        bool pending;
        if (n == 10)
            pending = (UIc.mask_b & UI_B_W10HIGH) || (UIc.mask_a & UI_A_W10LOW);
        else
            pending = (UIc.mask_b & MaskBOfWord(n)) != 0;
        // The first good copy of a word stays; later receptions only fill gaps.
        if (!pending)
            continue;
        for (const auto& p : kParts)
            if (p.word == n)
                PutPart(&UIc, p, words[n - 1]);
        if (n == 10) {
            UIc.mask_b &= (uint16_t)~UI_B_W10HIGH;
            UIc.mask_a &= (uint16_t)~UI_A_W10LOW;
        } else {
            UIc.mask_b &= (uint16_t)~MaskBOfWord(n);
        }
    }
    if (!Complete(&UIc))
        return 0;
    uint32_t w[10];
    if (sdb_ui_Decode(w, &UIc, 0xFFFFu, 0xFFFFu) != 0) {
        sdb_ui_Init();
        return -1;
    }
    // The fill pattern can only be judged on the whole page; a match discards everything
    // collected.
    if (sdb_CheckDefaultNavMsg(w) != 0) {
        sdb_ui_Init();
        return -2;
    }
    (void)sdb_ui_StoreBrdcRecord(&UIc);
    return 0;
}

// ------------------------------------------------------------ defaults

void db_utc_loadDefaults(void) {
    SDB_UTC& u = db.utc;
    u.rx_tow_s = -1;
    u.rx_week = 0xFFFFu;
    u.a0 = std::ldexp(3.0, -30);
    // Equals -8 steps of the broadcast scale 2^-50.
    u.a1 = -std::ldexp(1.0, -47);
    // Leap seconds as time keeping assumes without a page (in force since
    // 2017-01-01).
    u.dt_ls = TM_DEFAULT_LEAP_NOW;
    // 144 x 4096 s, a value the broadcast byte can express.
    u.tot = 589824u;
    u.wn_t = 34;
    u.wn_lsf = TM_DEFAULT_LEAP_WEEK;
    u.dn = TM_DEFAULT_LEAP_DAY;
    u.dt_lsf = TM_DEFAULT_LEAP_FUTURE;
    u.source = SDB_UTC_SOURCE_DEFAULTS;
}

void db_iono_loadDefaults(void) {
    SDB_IONO& io = db.iono;
    io.rx_tow_s = -1;
    io.rx_week = 0xFFFFu;
    for (int j = 0; j < 4; j++) {
        io.alpha[j] = 0.0;
        io.beta[j] = 0.0;
    }
    io.source = SDB_UTC_SOURCE_DEFAULTS;
}

// ------------------------------------------------------------ messages

void db_utc_Send(void) {
    uint16_t* m = s_utcMsg;
    QBP_InitQbpMsg(m, UI_UTC_MSG_WORDS, QBPMSG_SDB_UTC, QBP_PORT_NAV);
    PutUtcFields(m, 3, db.utc);
    (void)QBP_RingSend(&QBP_epochRing, m);
}

void db_iono_Send(void) {
    uint16_t* m = s_ionoMsg;
    QBP_InitQbpMsg(m, UI_IONO_MSG_WORDS, QBPMSG_SDB_IONO, QBP_PORT_NAV);
    m[3] = db.iono.rx_week;
    m[4] = db.iono.source;
    m[5] = 0;
    qbp_put32(m, 6, (uint32_t)db.iono.rx_tow_s);
    PutCoefficients(m, 8, db.iono);
    (void)QBP_RingSend(&QBP_epochRing, m);
}

int16_t sdb_ui_qbp_SendNext(void) {
    // With an interval of 5, four calls only count and the fifth sends both and restarts the
    // count; an interval of 0 or 1 sends on each call.
    if (++s_sendCounter >= g_sdb_utcIonoIntervalQbpSend) {
        s_sendCounter = 0;
        db_utc_Send();
        db_iono_Send();
    }
    return 0;
}

// ------------------------------------------------------------ flash

QBP_RING_FITS(UI_UTC_MSG_WORDS, QBP_EPOCH_RING_WORDS);
QBP_RING_FITS(UI_IONO_MSG_WORDS, QBP_EPOCH_RING_WORDS);
QBP_RING_FITS(UI_UTC_SECTION_WORDS, QBP_STORE_RING_WORDS);
QBP_RING_FITS(UI_IONO_SECTION_WORDS, QBP_STORE_RING_WORDS);

// A store the ring refuses goes again, with the newest state, once it has a
// free buffer.
void db_utc_Store(void) {
    // Flag 0x20 permits broadcast records and 0x10 assistance; the ionosphere store uses 0x80 and
    // 0x40. A repeated store passes this check again, as db may have changed.
    if (!StoreAllowed(db.utc.source, 0x20u, 0x10u))
        return;
    uint16_t* m = s_utcSection;
    QBP_InitQbpMsg(m, UI_UTC_SECTION_WORDS, QBPMSG_DATA_CFG, QBP_PORT_NAV);
    m[3] = 20;
    m[4] = 0x1001u;
    PutUtcFields(m, 7, db.utc);
    (void)QBP_RingSave(&QBP_storeRing, m, db_utc_Store);
}

void db_iono_Store(void) {
    if (!StoreAllowed(db.iono.source, 0x80u, 0x40u))
        return;
    uint16_t* m = s_ionoSection;
    QBP_InitQbpMsg(m, UI_IONO_SECTION_WORDS, QBPMSG_DATA_CFG, QBP_PORT_NAV);
    m[3] = 21;
    m[4] = 0x1001u;
    m[6] = db.iono.rx_week;
    m[7] = db.iono.source;
    qbp_put32(m, 8, (uint32_t)db.iono.rx_tow_s);
    PutCoefficients(m, 10, db.iono);
    (void)QBP_RingSave(&QBP_storeRing, m, db_iono_Store);
}

void db_utc_Put(const QbpMsg* msg) {
    // A null or short message leaves the record as it was. The word positions below must match
    // those of db_utc_Store.
    if (msg == nullptr || qbp_total_words(msg) < UI_UTC_SECTION_WORDS)
        return;
    SDB_UTC& u = db.utc;
    u.rx_week = msg[7];
    u.rx_tow_s = qbp_get_i32(msg, 8);
    u.a0 = GetDouble(msg, 10);
    u.a1 = GetDouble(msg, 13);
    u.tot = qbp_get32(msg, 16);
    u.dt_ls = (int16_t)msg[18];
    u.wn_t = msg[19];
    u.wn_lsf = msg[20];
    u.dn = msg[21];
    u.dt_lsf = (int16_t)msg[22];
    u.source = msg[23];
}

void db_iono_Put(const QbpMsg* msg) {
    if (msg == nullptr || qbp_total_words(msg) < UI_IONO_SECTION_WORDS)
        return;
    SDB_IONO& io = db.iono;
    io.rx_week = msg[6];
    io.source = msg[7];
    io.rx_tow_s = qbp_get_i32(msg, 8);
    for (int j = 0; j < 4; j++) {
        io.alpha[j] = GetDouble(msg, 10 + 3 * (size_t)j);
        // beta follows the four alpha doubles: 10 + 4 x 3 = 22.
        io.beta[j] = GetDouble(msg, 22 + 3 * (size_t)j);
    }
}

void db_utc_eraseFlash(void) { SendErase(20); }
void db_iono_eraseFlash(void) { SendErase(21); }
