// Assistance input handlers: the payload of a checked frame becomes 0x0302
// messages for the assistance subsystem. Ephemeris and almanac are rebuilt
// as GPS navigation subframes (data in bits 6-29 of each 30-bit word,
// parity 0) so the satellite database decodes them like sky data.
#include <cmath>

#include "agps_proto.h"
#include "agps_upcalls.h"
#include "qposlib.h"

// Each frame is handled in one pass: the dispatcher at the bottom starts a bit reader on the
// payload and picks a handler by id, and the handler reads its fields in wire order, builds a
// message in the caller's input area and sends it. The result is an AGPS_CODE value. Satellite
// lists are sent record by record, so an error late in a frame does not recall what has already
// gone out. Two ring indices in the context persist between frames and choose the buffers for
// UTC/ionosphere and subframe messages.
#define AGPS_TLM_WORD 0x22C00000u   // preamble 0x8B, telemetry message 0

static uint16_t* agps_msg(AGPS_CONTEXT* c, uint16_t* buf, uint16_t words, uint16_t sub) {
    QBP_InitQbpMsg(buf, words, QBPMSG_PROTO_AGPS_IN, c->busPort);
    // The tag is the port index plus one, so port 0 carries tag 1. The mask keeps a large index
    // out of the neighbouring flag bits, and the OR keeps what the initialiser set.
    buf[QBP_W_FLAGS] = (uint16_t)(buf[QBP_W_FLAGS] |
                                  (((c->portIndex + 1u) << QBP_FLAG_TAG_SHIFT) & QBP_FLAG_TAG_MASK));
    buf[3] = sub;
    return buf;
}

static void agps_send(AGPS_CONTEXT* c, uint16_t* msg) {
    AGPS_3GPP_IN_QBP_SendQbpMsg(c->portIndex, c->busPort, msg);
}

// Callers place consecutive doubles three words apart, as in words 14, 17 and 20.
static void agps_dbl(uint16_t* msg, size_t word, double v) {
    QPOSLIB_DBL_dbl2qbp(msg + word, v);
}

// The exponent code k becomes 10 * (1.1^k - 1), cut to whole metres: k = 0 gives 0 and k = 10
// gives 15. The largest 7-bit code gives about 1.8 million, which is why the result is stored in
// two words.
uint32_t AGPS_uncertaintyMetres(uint32_t k) {
    return (uint32_t)(10.0 * (std::pow(1.1, (double)k) - 1.0));
}

// Altitude has a flatter curve: k = 10 gives 12 and k = 127 about 990, so a single message word
// holds it.
uint32_t AGPS_altUncertaintyMetres(uint32_t k) {
    return (uint32_t)(45.0 * (std::pow(1.025, (double)k) - 1.0));
}

// ------------------------------------------------------------ id 4

static void agps_3gpp_sendTimeAssistance(AGPS_CONTEXT* c, AGPS_BITS* b, AGPS_INPUT_AREA* area,
                                         uint16_t version) {
    // The four reads take 10 + 23 + 16 + 7 = 56 bits and are not checked here. The caller probes
    // for exactly 56 bits first, so a changed width must be changed there too.
    uint32_t week = AGPS_getData(b, 10);
    uint32_t tow = AGPS_getData(b, 23);
    uint32_t u = AGPS_getData(b, 16);
    uint32_t v = AGPS_getData(b, 7);
    uint16_t* m = agps_msg(c, area->time, AGPS_W_TIME, AGPS_IN_TIME);
    // The field counts 80 ms steps. Its 23 bits reach 671088560 ms, beyond a week of 604800000 ms,
    // so the value is always stored but flag bit 2 is set only up to the week length.
    uint32_t towMs = tow * 80u;
    uint16_t flags = 0x0002;
    // 42949 is the largest u whose product with 100000 fits 32 bits (4294900000); 42950 would
    // wrap. Larger values leave bit 0 clear and are stored as all ones.
    if (u <= 42949u)
        flags |= 0x0001;
    if (towMs <= 604800000u)
        flags |= 0x0004;
    flags = (uint16_t)(flags | ((version & 0x1Fu) << 4) | ((v & 0x7Fu) << 9));
    m[4] = flags;
    m[5] = (uint16_t)week;
    qbp_put32(m, 6, u <= 42949u ? u * 100000u : 0xFFFFFFFFu);
    qbp_put32(m, 8, towMs);
    agps_send(c, m);
}

// The two low bits of the content field announce optional parts, time first and then location.
// Each part is sent as soon as it is read, so a bad location or an unsupported request type still
// returns an error after the time has gone out.
static int AGPS_3GPP_RequestMeasurements(AGPS_CONTEXT* c, AGPS_BITS* b, AGPS_INPUT_AREA* area,
                                  uint16_t version) {
    uint32_t type = AGPS_getData(b, 2);
    uint32_t content = AGPS_getData(b, 3);
    AGPS_skip(b, 3);
    if (content & 1u) {
        // The read runs on a copy of the reader, so it tests for 56 remaining bits without
        // consuming them from the real one.
        AGPS_BITS probe = *b;
        AGPS_getData(&probe, 56);
        if (probe.overrun)
            return AGPS_CODE_SHORT;
        agps_3gpp_sendTimeAssistance(c, b, area, version);
    }
    if (content & 2u) {
        // The reads below fit the field layout of shape 9 only, so any other shape is refused
        // before its fields are misread.
        uint32_t shape = AGPS_getData(b, 4);
        if (shape != 9)
            return AGPS_CODE_SHAPE;
        AGPS_skip(b, 4);
        // Latitude is a sign bit plus 23 bits of magnitude, while longitude is a 24-bit two's
        // complement number. Altitude also has a separate sign bit, set for depth.
        uint32_t south = AGPS_getData(b, 1);
        uint32_t n = AGPS_getData(b, 23);
        int32_t mlon = AGPS_getSigned(b, 24);
        uint32_t depth = AGPS_getData(b, 1);
        uint32_t alt = AGPS_getData(b, 15);
        AGPS_skip(b, 1);
        uint32_t k1 = AGPS_getData(b, 7);
        AGPS_skip(b, 1);
        uint32_t k2 = AGPS_getData(b, 7);
        uint32_t orient = AGPS_getData(b, 8);
        AGPS_skip(b, 1);
        uint32_t k3 = AGPS_getData(b, 7);
        AGPS_skip(b, 1);
        uint32_t conf = AGPS_getData(b, 7);
        // One test covers all the reads above, which relies on the reader keeping overrun set once
        // it has happened. Nothing of the location is sent before it.
        if (b->overrun)
            return AGPS_CODE_SHORT;
        uint16_t* m = agps_msg(c, area->location, AGPS_W_LOCATION, AGPS_IN_LOCATION);
        m[4] = (uint16_t)(version * 8u + 4u);
        agps_dbl(m, 6, 0.0);
        agps_dbl(m, 9, 0.0);
        agps_dbl(m, 12, 0.0);
        // Full scale 2^23 stands for 90 degrees, so n = 4194304 gives 45. Longitude spreads 360
        // degrees over 2^24, so the same number gives 90 there.
        double lat = (double)n * 90.0 / 8388608.0;
        agps_dbl(m, 18, south ? -lat : lat);
        agps_dbl(m, 21, (double)mlon * 360.0 / 16777216.0);
        // The 15-bit magnitude leaves room for the sign in one word: 100 with the depth bit set is
        // stored as 0xFF9C.
        m[24] = (uint16_t)(depth ? -(int32_t)alt : (int32_t)alt);
        m[25] = (uint16_t)AGPS_altUncertaintyMetres(k3);
        qbp_put32(m, 26, AGPS_uncertaintyMetres(k1));
        qbp_put32(m, 28, AGPS_uncertaintyMetres(k2));
        m[30] = (uint16_t)(orient * 2u);
        m[31] = (uint16_t)conf;
        agps_send(c, m);
    }
    if (b->overrun)
        return AGPS_CODE_SHORT;
    if (type == 1 || type == 2) {
        uint16_t* m = agps_msg(c, area->locRequest, AGPS_W_LOC_REQUEST, AGPS_IN_LOC_REQUEST);
        m[4] = version;
        agps_send(c, m);
        return AGPS_CODE_OK;
    }
    return AGPS_CODE_REQUEST_TYPE;
}

// ------------------------------------------------------------ ids 10, 13

static int AGPS_3GPP_RequestSdb(AGPS_CONTEXT* c, AGPS_INPUT_AREA* area, uint16_t version) {
    uint16_t* m = agps_msg(c, area->sdb, AGPS_W_REQUEST, AGPS_IN_SDB);
    m[4] = version;
    agps_send(c, m);
    return AGPS_CODE_OK;
}

static int AGPS_3GPP_RequestFirmwareVersion(AGPS_CONTEXT* c, AGPS_INPUT_AREA* area, uint16_t version) {
    uint16_t* m = agps_msg(c, area->fwVersion, AGPS_W_REQUEST, AGPS_IN_FW_VERSION);
    m[4] = version;
    agps_send(c, m);
    return AGPS_CODE_OK;
}

// ------------------------------------------------------------ ids 11, 17

static uint16_t* agps_utc_slot(AGPS_CONTEXT* c, AGPS_INPUT_AREA* area) {
    // UTC and ionosphere messages share this ring, and handlers call it after their length check,
    // so a short frame uses up no slot. The remainder keeps its sign in C++, so an index of -2
    // gives -1 and is then set to 0.
    c->utcIdx = (int16_t)((c->utcIdx + 1) % AGPS_UTC_RING);
    if (c->utcIdx < 0)
        c->utcIdx = 0;
    return agps_msg(c, area->utcIono[c->utcIdx], AGPS_W_UTC_IONO, AGPS_IN_UTC_IONO);
}

static int AGPS_3GPP_AssistUtcModel(AGPS_CONTEXT* c, AGPS_BITS* b, AGPS_INPUT_AREA* area,
                             uint16_t version) {
    // The wire carries a1 before a0, while the message stores a0 first, at word 14. The leap
    // second and day fields are signed; the time and week fields are not.
    int32_t a1 = AGPS_getSigned(b, 24);
    int32_t a0 = AGPS_getSigned(b, 32);
    uint32_t tot = AGPS_getData(b, 8);
    uint32_t wnt = AGPS_getData(b, 8);
    int32_t dtls = AGPS_getSigned(b, 8);
    uint32_t wnlsf = AGPS_getData(b, 8);
    int32_t dn = AGPS_getSigned(b, 8);
    int32_t dtlsf = AGPS_getSigned(b, 8);
    if (b->overrun)
        return AGPS_CODE_SHORT;
    uint16_t* m = agps_utc_slot(c, area);
    // The version starts at bit 3. The low bits are 2 for UTC and 4 for ionosphere, which tells
    // apart two messages that share one layout.
    m[4] = (uint16_t)(version * 8u + 2u);
    m[8] = (uint16_t)tot;
    m[9] = (uint16_t)(int16_t)dtls;
    m[10] = (uint16_t)wnt;
    m[11] = (uint16_t)wnlsf;
    m[12] = (uint16_t)(int16_t)dn;
    m[13] = (uint16_t)(int16_t)dtlsf;
    agps_dbl(m, 14, std::ldexp((double)a0, -30));
    agps_dbl(m, 17, std::ldexp((double)a1, -50));
    // Words 20 to 43 belong to the ionosphere coefficients, so they are zeroed here, just as the
    // ionosphere handler zeroes the two UTC doubles.
    for (int i = 0; i < 8; ++i)
        agps_dbl(m, 20 + 3 * (size_t)i, 0.0);
    agps_send(c, m);
    return AGPS_CODE_OK;
}

static int AGPS_AssistIonosphericModel(AGPS_CONTEXT* c, AGPS_BITS* b, AGPS_INPUT_AREA* area,
                                uint16_t version) {
    // Powers of two for the four alpha and then the four beta coefficients in wire order; a raw -1
    // at index 4 becomes -2048.
    static const int scale[8] = {-30, -27, -24, -24, 11, 14, 16, 16};
    int32_t v[8];
    for (int i = 0; i < 8; ++i)
        v[i] = AGPS_getSigned(b, 8);
    if (b->overrun)
        return AGPS_CODE_SHORT;
    uint16_t* m = agps_utc_slot(c, area);
    m[4] = (uint16_t)(version * 8u + 4u);
    agps_dbl(m, 14, 0.0);
    agps_dbl(m, 17, 0.0);
    for (int i = 0; i < 8; ++i)
        agps_dbl(m, 20 + 3 * (size_t)i, std::ldexp((double)v[i], scale[i]));
    agps_send(c, m);
    return AGPS_CODE_OK;
}

// ------------------------------------------------------------ ids 12, 20

static int AGPS_3GPP_RequestExtraConfigurations(AGPS_CONTEXT* c, AGPS_BITS* b, AGPS_INPUT_AREA* area,
                                         uint16_t version) {
    uint32_t a = AGPS_getData(b, 1);
    uint32_t bb = AGPS_getData(b, 3);
    uint32_t cc = AGPS_getData(b, 7);
    uint32_t d = AGPS_getData(b, 3);
    uint32_t e = AGPS_getData(b, 2);
    uint32_t v[3];
    for (int i = 0; i < 3; ++i)
        v[i] = AGPS_getData(b, 16);
    if (b->overrun)
        return AGPS_CODE_SHORT;
    uint16_t* m = agps_msg(c, area->extraCfg, AGPS_W_EXTRA_CFG, AGPS_IN_EXTRA_CFG);
    // The widths read above (1, 7, 3 and 2 bits) fill bits 12, 5-11, 2-4 and 0-1 without overlap,
    // so the sum acts as an OR: 1, 3, 5 and 2 give 4214.
    m[4] = (uint16_t)(a * 4096u + cc * 32u + d * 4u + e);
    m[5] = (uint16_t)bb;
    m[6] = (uint16_t)v[0];
    m[7] = (uint16_t)v[1];
    m[8] = (uint16_t)v[2];
    m[9] = version;
    agps_send(c, m);
    return AGPS_CODE_OK;
}

static int AGPS_RequestProtocolSwitch(AGPS_CONTEXT* c, AGPS_BITS* b, AGPS_INPUT_AREA* area,
                               uint16_t version, uint16_t protocol) {
    uint32_t s = AGPS_getData(b, 8);
    if (b->overrun)
        return AGPS_CODE_SHORT;
    uint32_t p = s & 0x0Fu, r = s >> 4;
    // The two nibbles are judged separately. 0x42 passes for version 1 and is refused otherwise,
    // 0x44 the reverse, and 0x40 passes for both.
    int allowed = version == 1 ? (p <= 2 && r <= 10)
                               : ((p == 0 || p == 4) && (r == 0 || r == 4));
    if (!allowed)
        return AGPS_CODE_SWITCH;
    uint16_t* m = agps_msg(c, area->protoSwitch, AGPS_W_REQUEST, AGPS_IN_SWITCH);
    m[4] = (uint16_t)s;
    m[5] = protocol;
    m[6] = version;
    m[7] = c->portIndex;
    agps_send(c, m);
    return AGPS_CODE_OK;
}

// ------------------------------------------------------------ subframes

// Subframe word k (1..10) with 24 data bits.
static void agps_sf_word(uint16_t* m, int k, uint32_t data) {
    // Word 1 lands at message word 4 and word 10 at words 22-23, leaving 24 and 25 for the
    // satellite and flags. The mask lets callers pass a whole 32-bit value whose top byte went
    // into the previous word.
    qbp_put32(m, 4 + 2 * (size_t)(k - 1), (data & 0xFFFFFFu) << 6);
}

static uint16_t* agps_next_subframe(AGPS_CONTEXT* c, AGPS_INPUT_AREA* area) {
    // Ephemeris and almanac share this ring. The range test restarts it at 0 from any index
    // outside the ring, negative ones included.
    c->subframeIdx = (int16_t)(c->subframeIdx + 1);
    if (c->subframeIdx < 0 || c->subframeIdx >= AGPS_SUBFRAME_RING)
        c->subframeIdx = 0;
    return agps_msg(c, area->subframe[c->subframeIdx], AGPS_W_SUBFRAME, AGPS_IN_SUBFRAME);
}

// Subframe words 1 and 2: telemetry and handover (anti-spoof set, id).
void AGPS_AssistSubframeHeader(uint16_t* m, uint32_t subframeId) {
    qbp_put32(m, 4, AGPS_TLM_WORD);
    // The id sits in bits 8-10 and the anti-spoof flag in bit 11, so subframe 5 gives 0xD00. The
    // time count above them stays 0.
    qbp_put32(m, 6, ((subframeId & 7u) << 8) | 0x800u);
}

// Raw fields of one satellite. They stay unsigned even for signed quantities, because sign
// extension would spill into neighbouring fields when the subframe words are ORed together.
typedef struct AGPS_EPH {
    uint32_t codeL2, ura, health, iodc, l2p, res1, res2, res3, res4, tgd, toc, af2, af1, af0;
    uint32_t crs, dn, m0, cuc, e, cus, sqrtA, toe, fit, aoda;
    uint32_t cic, omega0, cis, i0, crc, omega, omegaDot, idot;
} AGPS_EPH;

// The reads follow wire order and take 544 bits; reordering them would shift every later field.
// Overrun is left for the caller to test.
static void agps_read_eph(AGPS_BITS* b, AGPS_EPH* e) {
    e->codeL2 = AGPS_getData(b, 2);
    e->ura = AGPS_getData(b, 4);
    e->health = AGPS_getData(b, 6);
    e->iodc = AGPS_getData(b, 10);
    e->l2p = AGPS_getData(b, 1);
    e->res1 = AGPS_getData(b, 23);
    e->res2 = AGPS_getData(b, 24);
    e->res3 = AGPS_getData(b, 24);
    e->res4 = AGPS_getData(b, 16);
    e->tgd = AGPS_getData(b, 8);
    e->toc = AGPS_getData(b, 16);
    e->af2 = AGPS_getData(b, 8);
    e->af1 = AGPS_getData(b, 16);
    e->af0 = AGPS_getData(b, 22);
    e->crs = AGPS_getData(b, 16);
    e->dn = AGPS_getData(b, 16);
    e->m0 = AGPS_getData(b, 32);
    e->cuc = AGPS_getData(b, 16);
    e->e = AGPS_getData(b, 32);
    e->cus = AGPS_getData(b, 16);
    e->sqrtA = AGPS_getData(b, 32);
    e->toe = AGPS_getData(b, 16);
    e->fit = AGPS_getData(b, 1);
    e->aoda = AGPS_getData(b, 5);
    e->cic = AGPS_getData(b, 16);
    e->omega0 = AGPS_getData(b, 32);
    e->cis = AGPS_getData(b, 16);
    e->i0 = AGPS_getData(b, 32);
    e->crc = AGPS_getData(b, 16);
    e->omega = AGPS_getData(b, 32);
    e->omegaDot = AGPS_getData(b, 24);
    e->idot = AGPS_getData(b, 14);
}

static void agps_SF1(uint16_t* m, const AGPS_EPH* e) {
    // The ten-bit iodc is split: 0x155 puts 1 here and 0x55 into word 8. The week bits, 14 to 23,
    // stay 0.
    agps_sf_word(m, 3, (e->codeL2 << 12) | (e->ura << 8) | (e->health << 2) | (e->iodc >> 8));
    agps_sf_word(m, 4, (e->l2p << 23) | e->res1);
    agps_sf_word(m, 5, e->res2);
    agps_sf_word(m, 6, e->res3);
    agps_sf_word(m, 7, (e->res4 << 8) | e->tgd);
    agps_sf_word(m, 8, ((e->iodc & 0xFFu) << 16) | e->toc);
    agps_sf_word(m, 9, (e->af2 << 16) | e->af1);
    agps_sf_word(m, 10, e->af0 << 2);
}

static void AGPS_SF2_RM(uint16_t* m, const AGPS_EPH* e) {
    // The low eight bits of iodc serve as the issue number here and in word 10 of subframe 3, so
    // the three subframes of a satellite agree.
    agps_sf_word(m, 3, ((e->iodc & 0xFFu) << 16) | e->crs);
    // A 32-bit value spans two words: m0 = 0x12345678 puts 0x12 here and 0x345678 into word 5,
    // where the mask drops the top byte.
    agps_sf_word(m, 4, (e->dn << 8) | (e->m0 >> 24));
    agps_sf_word(m, 5, e->m0);
    agps_sf_word(m, 6, (e->cuc << 8) | (e->e >> 24));
    agps_sf_word(m, 7, e->e);
    agps_sf_word(m, 8, (e->cus << 8) | (e->sqrtA >> 24));
    agps_sf_word(m, 9, e->sqrtA);
    agps_sf_word(m, 10, (e->toe << 8) | (e->fit << 7) | (e->aoda << 2));
}

static void AGPS_SF3_RM(uint16_t* m, const AGPS_EPH* e) {
    agps_sf_word(m, 3, (e->cic << 8) | (e->omega0 >> 24));
    agps_sf_word(m, 4, e->omega0);
    agps_sf_word(m, 5, (e->cis << 8) | (e->i0 >> 24));
    agps_sf_word(m, 6, e->i0);
    agps_sf_word(m, 7, (e->crc << 8) | (e->omega >> 24));
    agps_sf_word(m, 8, e->omega);
    agps_sf_word(m, 9, e->omegaDot);
    agps_sf_word(m, 10, ((e->iodc & 0xFFu) << 16) | (e->idot << 2));
}

// The count is sent less one, so four bits cover 1 to 16 satellites, each giving three messages.
// If a later satellite is refused, the earlier ones have been sent and no message carries the end
// flag.
static int AGPS_3GPP_AssistNavigationModel(AGPS_CONTEXT* c, AGPS_BITS* b, AGPS_INPUT_AREA* area,
                                    uint16_t version, uint16_t source) {
    uint32_t n = AGPS_getData(b, 4) + 1u;
    if (version == 2)
        AGPS_skip(b, 4);
    for (uint32_t s = 0; s < n; ++s) {
        uint32_t x = version == 2 ? AGPS_getData(b, 3) : 0u;
        // Six bits plus one reach 64, hence the limit of 32.
        uint32_t prn = AGPS_getData(b, 6) + 1u;
        if (prn > 32)
            return AGPS_CODE_PRN;
        AGPS_skip(b, 2);
        AGPS_EPH e;
        agps_read_eph(b, &e);
        // Tested before the first subframe goes out, so a truncated record never yields a partial
        // set of three.
        if (b->overrun)
            return AGPS_CODE_SHORT;
        for (uint32_t sf = 1; sf <= 3; ++sf) {
            uint16_t* m = agps_next_subframe(c, area);
            AGPS_AssistSubframeHeader(m, sf);
            if (sf == 1)
                agps_SF1(m, &e);
            else if (sf == 2)
                AGPS_SF2_RM(m, &e);
            else
                AGPS_SF3_RM(m, &e);
            m[24] = (uint16_t)(prn | 0x40u);
            // Version starts at bit 11, x takes bits 8-10 and the source id bits 0-6. Bit 7 marks
            // the last subframe of the whole list: version 2, x = 0 and source 16 end with 0x1090.
            uint16_t flags = (uint16_t)((version << 11) | ((x & 7u) << 8) | (source & 0x7Fu));
            if (sf == 3 && s + 1 == n)
                flags |= 0x80;
            m[25] = flags;
            agps_send(c, m);
        }
    }
    return AGPS_CODE_OK;
}

static int AGPS_3GPP_AssistAlmanac(AGPS_CONTEXT* c, AGPS_BITS* b, AGPS_INPUT_AREA* area,
                            uint16_t version, uint16_t source) {
    uint32_t n = AGPS_getData(b, 6) + 1u;
    uint32_t wna = AGPS_getData(b, 8);
    if (version == 2)
        AGPS_skip(b, 2);
    for (uint32_t s = 0; s < n; ++s) {
        uint32_t prn = AGPS_getData(b, 6) + 1u;
        if (version == 2)
            AGPS_skip(b, 4);
        if (prn > 32)
            return AGPS_CODE_PRN;
        uint32_t e = AGPS_getData(b, 16);
        uint32_t toa = AGPS_getData(b, 8);
        uint32_t di = AGPS_getData(b, 16);
        uint32_t omegaDot = AGPS_getData(b, 16);
        uint32_t health = AGPS_getData(b, 8);
        uint32_t sqrtA = AGPS_getData(b, 24);
        uint32_t omega0 = AGPS_getData(b, 24);
        uint32_t omega = AGPS_getData(b, 24);
        uint32_t m0 = AGPS_getData(b, 24);
        uint32_t af0 = AGPS_getData(b, 11);
        uint32_t af1 = AGPS_getData(b, 11);
        if (b->overrun)
            return AGPS_CODE_SHORT;
        uint16_t* m = agps_next_subframe(c, area);
        // GPS broadcasts almanac pages for satellites 1-24 in subframe 5 and for 25-32 in subframe
        // 4.
        AGPS_AssistSubframeHeader(m, prn <= 24 ? 5u : 4u);
        // Data id 1 goes in bits 22-23 and the satellite number below it, so PRN 3 starts the word
        // with 0x43.
        agps_sf_word(m, 3, (1u << 22) | (prn << 16) | e);
        agps_sf_word(m, 4, (toa << 16) | di);
        agps_sf_word(m, 5, (omegaDot << 8) | health);
        agps_sf_word(m, 6, sqrtA);
        agps_sf_word(m, 7, omega0);
        agps_sf_word(m, 8, omega);
        agps_sf_word(m, 9, m0);
        // The 11-bit af0 is split around af1: 0x155 puts 0x2A in bits 16-23 and 5 in bits 2-4,
        // with af1 in bits 5-15.
        agps_sf_word(m, 10, ((af0 >> 3) << 16) | (af1 << 5) | ((af0 & 7u) << 2));
        // The almanac week has no place in these subframe words, so it travels in the high byte
        // beside the PRN.
        m[24] = (uint16_t)((wna << 8) | prn | 0x40u);
        uint16_t flags = (uint16_t)((version << 11) | (source & 0x7Fu));
        if (s + 1 == n)
            flags |= 0x80;
        m[25] = flags;
        agps_send(c, m);
    }
    return AGPS_CODE_OK;
}

// ------------------------------------------------------------ dispatch

int AGPS_3GPP_msgHandler(AGPS_CONTEXT* c, const uint8_t* frame, AGPS_INPUT_AREA* area,
                         uint16_t version) {
    uint8_t id = frame[6];
    // The length is big-endian and is not checked here against the buffer, so the caller must pass
    // a complete frame with the payload starting at byte 9.
    uint32_t len = ((uint32_t)frame[7] << 8) | frame[8];
    AGPS_BITS b;
    AGPS_init(&b, const_cast<uint8_t*>(frame + 9), len);
    switch (id) {
    case 4:
        return AGPS_3GPP_RequestMeasurements(c, &b, area, version);
    case 10:
        return AGPS_3GPP_RequestSdb(c, area, version);
    case 11:
        return AGPS_3GPP_AssistUtcModel(c, &b, area, version);
    case 12:
        return AGPS_3GPP_RequestExtraConfigurations(c, &b, area, version);
    case 13:
        return AGPS_3GPP_RequestFirmwareVersion(c, area, version);
    case 16:
        return AGPS_3GPP_AssistNavigationModel(c, &b, area, version, 16);
    case 17:
        return AGPS_AssistIonosphericModel(c, &b, area, version);
    case 18:
        return AGPS_3GPP_AssistAlmanac(c, &b, area, version, 18);
    case 20:
        return AGPS_RequestProtocolSwitch(c, &b, area, version, 4);
    default:
        // Other ids go to the user hook as a whole frame: 9 bytes before the payload and 3 after
        // it make len + 12. Only a return of -1 is reported as unhandled.
        if (USER_protocol_receive_bin(AGPS_PROTO_KEY, c->portIndex, c->busPort, frame,
                                      (uint16_t)(len + 12u)) == -1)
            return AGPS_CODE_UNHANDLED;
        return AGPS_CODE_OK;
    }
}
