// Byte-order layouts and QBP_ConvertEndianness.
#include "qbp_layout.h"

#include <cstring>

namespace {

// Converts QBP messages between host order and link order by walking a string of field codes. The
// run tables are expanded once into those strings, on the first call that needs one; the message's
// id, and for some ids its length or word 3, then picks the string. The converter steps through it
// code by code, exchanging bytes within each field and stopping at the message's own length. The
// table, the layout enum and the catalogue list share one index order, so a new layout must be
// added at the same position in all three.
struct Run {
    uint8_t code;
    uint16_t count;
};

// A layout written as runs of field codes; `repeat` repeats the runs from
// index rep_from to rep_to (exclusive) that many times in place.
struct LayoutDef {
    const char* name;
    // Twelve is the capacity; the longest definition, structDesc_cfg_version, uses 11 runs. nruns
    // has to equal the number of runs written, since the expansion reads only that many.
    Run runs[12];
    int nruns;
    int rep_from, rep_to, repeat;
};

#define R(c, n) Run{c, n}
// Worked size: structDesc_track12 is four words and a long (12 bytes), then the pair of 12 words
// and 3 longs (36 bytes) 11 times, then 12 words and 5 longs (44 bytes). That gives 12 + 396 + 44
// = 452 bytes, or 226 words with the header. The last channel stands outside the repeat because it
// ends in two more longs.
const LayoutDef kDefs[] = {
    {"structDesc_registration", {R(2, 3), R(1, 65)}, 2, 0, 0, 0},
    {"structDesc_subscribe", {R(2, 18)}, 1, 0, 0, 0},
    {"structDesc_synchronize", {R(2, 4)}, 1, 0, 0, 0},
    {"structDesc_track12", {R(2, 4), R(4, 1), R(2, 12), R(4, 3), R(2, 12), R(4, 5)}, 6, 2, 4, 11},
    {"structDesc_track16", {R(2, 4), R(4, 1), R(2, 12), R(4, 3), R(2, 12), R(4, 5)}, 6, 2, 4, 15},
    {"structDesc_subframe", {R(2, 6), R(4, 13)}, 2, 0, 0, 0},
    {"structDesc_track_rawdata", {R(2, 6), R(4, 3), R(2, 2), R(4, 3)}, 4, 1, 3, 31},
    {"structDesc_acq_data", {R(2, 4), R(4, 5), R(2, 4)}, 3, 0, 0, 0},
    {"structDesc_acq_fail", {R(2, 4), R(4, 1)}, 2, 0, 0, 0},
    {"structDesc_cfg_hwdata", {R(2, 6), R(4, 1), R(2, 2), R(4, 1), R(2, 6), R(4, 1), R(2, 2), R(4, 2)}, 8, 0, 0, 0},
    {"structDesc_cfg_hw", {R(2, 6), R(4, 1), R(2, 6)}, 3, 0, 0, 0},
    {"structDesc_timepulse", {R(2, 4), R(4, 1), R(2, 2)}, 3, 0, 0, 0},
    {"structDesc_cfg_algorithm", {R(2, 22)}, 1, 0, 0, 0},
    {"structDesc_static_space_", {R(2, 3), R(1, 258)}, 2, 0, 0, 0},
    {"structDesc_error", {R(2, 6)}, 1, 0, 0, 0},
    {"structDesc_assert", {R(2, 36)}, 1, 0, 0, 0},
    {"structDesc_debug_agc", {R(2, 20)}, 1, 0, 0, 0},
    {"structDesc_debug_acq", {R(2, 6), R(4, 7), R(2, 2)}, 3, 0, 0, 0},
    {"structDesc_debug_gw_config", {R(2, 26)}, 1, 0, 0, 0},
    {"structDesc_chip_aux", {R(2, 4), R(4, 1)}, 2, 0, 0, 0},
    {"structDesc_debug_stack", {R(2, 6)}, 1, 0, 0, 0},
    {"structDesc_debug_version", {R(2, 4), R(4, 1)}, 2, 0, 0, 0},
    {"structDesc_nvram_lgf", {R(2, 4), R(4, 4), R(2, 2), R(4, 1), R(2, 16), R(6, 2), R(2, 2)}, 7, 0, 0, 0},
    {"structDesc_meas_phase", {R(2, 4)}, 1, 0, 0, 0},
    {"structDesc_clock_offset", {R(2, 6)}, 1, 0, 0, 0},
    {"structDesc_gw_gmlcontrol", {R(2, 4), R(4, 1)}, 2, 0, 0, 0},
    {"structDesc_gw_prnupdate", {R(2, 12), R(4, 2)}, 2, 0, 0, 0},
    {"structDesc_gw_prndelete", {R(2, 4), R(4, 4)}, 2, 0, 0, 0},
    {"structDesc_pps_control", {R(2, 4), R(4, 1), R(2, 2)}, 3, 0, 0, 0},
    {"structDesc_rtc_write", {R(2, 4), R(4, 5), R(2, 2), R(4, 1)}, 4, 0, 0, 0},
    {"structDesc_rtc_read", {R(2, 4), R(4, 2), R(2, 2), R(4, 3), R(2, 2), R(4, 6), R(2, 2), R(4, 2)}, 8, 0, 0, 0},
    {"structDesc_pps_acknowledge", {R(2, 4), R(4, 1)}, 2, 0, 0, 0},
    {"structDesc_info", {R(2, 4)}, 1, 0, 0, 0},
    // Version section: identification, text area, flash type and flags,
    // then the hardware data of section 15.
    {"structDesc_cfg_version",
     {R(2, 6), R(4, 1), R(1, 64), R(2, 4), R(4, 1), R(2, 2), R(4, 1), R(2, 6), R(4, 1), R(2, 2), R(4, 2)}, 11, 0, 0, 0},
};
#undef R

// These values index kDefs, g_layouts and kSel directly. The assertion below compares only the
// number of entries, so two swapped rows would still compile and messages would be converted with
// the wrong layout.
enum {
    L_REGISTRATION, L_SUBSCRIBE, L_SYNCHRONIZE, L_TRACK12, L_TRACK16, L_SUBFRAME,
    L_RAWDATA, L_ACQ_DATA, L_ACQ_FAIL, L_CFG_HWDATA, L_CFG_HW, L_TIMEPULSE,
    L_CFG_ALGORITHM, L_STATIC_SPACE, L_ERROR, L_ASSERT, L_DEBUG_AGC, L_DEBUG_ACQ,
    L_DEBUG_GW_CONFIG, L_CHIP_AUX, L_DEBUG_STACK, L_DEBUG_VERSION, L_NVRAM_LGF,
    L_MEAS_PHASE, L_CLOCK_OFFSET, L_GW_GMLCONTROL, L_GW_PRNUPDATE, L_GW_PRNDELETE,
    L_PPS_CONTROL, L_RTC_WRITE, L_RTC_READ, L_PPS_ACK, L_INFO, L_CFG_VERSION, L_COUNT
};
static_assert(sizeof(kDefs) / sizeof(kDefs[0]) == L_COUNT, "layout table");

// The longest layout (the debug text) has 261 codes.
char g_layouts[L_COUNT][300];
bool g_built = false;

// Expands every definition into a NUL-terminated string. Zero can serve as the terminator because
// no field code is 0. Each entry point that reads g_layouts calls this first; later calls return
// at once.
void build_layouts() {
    if (g_built)
        return;
    for (int i = 0; i < L_COUNT; ++i) {
        const LayoutDef& d = kDefs[i];
        size_t n = 0;
        auto emit = [&](const Run& r) {
            // Stops one short of the array size so that the terminator always fits; a definition
            // with more than 299 codes would be cut off without any notice.
            for (uint16_t k = 0; k < r.count && n + 1 < sizeof g_layouts[i]; ++k)
                g_layouts[i][n++] = (char)r.code;
        };
        for (int r = 0; r < d.nruns; ++r) {
            if (d.repeat && r == d.rep_from) {
                for (int t = 0; t < d.repeat; ++t)
                    for (int q = d.rep_from; q < d.rep_to; ++q)
                        emit(d.runs[q]);
                // Leaves r on the last repeated run, so that the loop's own increment moves on to
                // rep_to. For track12 r goes from 2 to 3 and then to 4, the closing run of 12
                // words.
                r = d.rep_to - 1;
                continue;
            }
            emit(d.runs[r]);
        }
        g_layouts[i][n] = 0;
    }
    g_built = true;
}

// Id to layout for the ids that need no second look; -1 none.
int simple_layout(uint16_t id) {
    switch (id) {
    case 0x0101: return L_REGISTRATION;
    case 0x0103: case 0x0104: return L_SUBSCRIBE;
    case 0x0105: return L_SYNCHRONIZE;
    case 0x0202: return L_SUBFRAME;
    case 0x0203: return L_RAWDATA;
    case 0x0204: return L_ACQ_DATA;
    case 0x0205: return L_ACQ_FAIL;
    case 0x020F: return L_TIMEPULSE;
    case 0x040A: return L_CFG_ALGORITHM;
    case 0x040D: return L_CFG_HW;
    case 0x0501: return L_STATIC_SPACE;
    case 0x0502: return L_ERROR;
    case 0x0503: return L_ASSERT;
    case 0x0604: return L_CHIP_AUX;
    case 0x0606: return L_DEBUG_STACK;
    case 0x0609: return L_DEBUG_VERSION;
    case 0x0409: return L_CFG_VERSION;
    case 0x0701: return L_NVRAM_LGF;
    case 0x0703: return L_MEAS_PHASE;
    case 0x0704: return L_CLOCK_OFFSET;
    case 0x0705: return L_GW_GMLCONTROL;
    case 0x0706: return L_GW_PRNUPDATE;
    case 0x0707: return L_GW_PRNDELETE;
    case 0x0708: return L_PPS_CONTROL;
    case 0x070A: return L_RTC_WRITE;
    case 0x070B: return L_RTC_READ;
    case 0x070D: return L_PPS_ACK;
    case 0x0801: case 0x0802: case 0x0806: case 0x0807: case 0x0809:
    case 0x080C: case 0x080E: case 0x0813: case 0x0814:
        return L_INFO;
    default: return -1;
    }
}

// Lets the header be read before anything is converted: in a link-order buffer the id 0x0201 sits
// in its word as 0x0102 and has to be swapped before it is compared.
inline uint16_t read_word(const uint16_t* msg, int k, int fromLink) {
    return fromLink ? qbp_swap16(msg[k]) : msg[k];
}

// Picks the layout index from the message's own words.
int pick_layout(const uint16_t* msg, int fromLink, uint32_t maxWords) {
    // Word 2, the payload length, must be readable because the track layouts are chosen by it.
    if (maxWords < 3)
        return -1;
    uint16_t id = read_word(msg, 0, fromLink);
    if (id == 0x0201)
        return qbp_track_channels_of(read_word(msg, 2, fromLink)) == 12 ? L_TRACK12 : L_TRACK16;
    if (id == 0x020B || id == 0x0602) {
        // The selector is the first payload word, so a buffer limited to the three header words
        // cannot name a layout for these two ids.
        if (maxWords < 4)
            return -1;
        uint16_t sel = read_word(msg, 3, fromLink);
        // Only sections 15 and 18 have a layout; any other selector makes the whole message
        // unconvertible.
        if (id == 0x020B)
            return sel == 15 ? L_CFG_HWDATA : sel == 18 ? L_CFG_HW : -1;
        return sel == 1 ? L_DEBUG_AGC : sel == 2 ? L_DEBUG_ACQ : sel == 3 ? L_DEBUG_GW_CONFIG : -1;
    }
    return simple_layout(id);
}

uint32_t field_size(char code) {
    switch (code) {
    case QBP_FC_BYTE: return 1;
    case QBP_FC_WORD: return 2;
    case QBP_FC_LONG: return 4;
    case QBP_FC_DOUBLE: return 6;
    default: return 0;
    }
}

}  // namespace

uint32_t qbp_layout_bytes(const char* layout) {
    uint32_t n = 0;
    if (layout)
        for (const char* p = layout; *p; ++p)
            n += field_size(*p);
    return n;
}

const char* QBP_GetLayout(const uint16_t* msg, int fromLink, const char** name) {
    if (!msg)
        return nullptr;
    build_layouts();
    // The limit of 4 is assumed, not checked against the message: for 0x020B and 0x0602 the
    // caller's buffer must really hold word 3. On failure name is left untouched.
    int l = pick_layout(msg, fromLink, 4);
    if (l < 0)
        return nullptr;
    if (name)
        *name = kDefs[l].name;
    return g_layouts[l];
}

// All reads that steer the walk (id, length, selector) are made from src before the first write,
// because an in-place conversion changes those very words.
int QBP_ConvertEndiannessN(uint16_t* dst, const uint16_t* src, int fromLink, uint32_t maxWords) {
    if (!dst && !src)
        return -1;
    if (!src)
        src = dst;
    // A null dst means converting in place, so the buffer behind the const src must then be
    // writable.
    if (!dst)
        dst = const_cast<uint16_t*>(src);
    build_layouts();
    int l = pick_layout(src, fromLink, maxWords);
    if (l < 0)
        return -1;
    // Computed in 32 bits, since a payload length of 0xFFFF plus the header would wrap in 16.
    uint32_t words = (uint32_t)read_word(src, 2, fromLink) + QBP_HDR_WORDS;
    if (words > maxWords)
        words = maxWords;
    const uint32_t limit = words * 2;
    const char* layout = g_layouts[l];
    uint32_t off = 0;
    uint8_t b[6];
    for (const char* p = layout; *p; ++p) {
        uint32_t size = field_size(*p);
        // A field that does not fit whole is not converted. With 0x0205 and a payload of 2 words
        // the limit is 10 bytes; the long at offset 8 would end at 12, so the walk stops and bytes
        // 8 and 9 keep their order.
        if (off + size > limit)
            break;
        // The field is taken out first, as dst may be the same buffer and writing straight across
        // would overwrite bytes still to be read.
        qbp_get_bytes(src, off, b, size);
        switch (*p) {
        case QBP_FC_WORD:
            qbp_put_byte(dst, off, b[1]);
            qbp_put_byte(dst, off + 1, b[0]);
            break;
        case QBP_FC_LONG:
            // Full reversal: 11 22 33 44 becomes 44 33 22 11.
            for (uint32_t i = 0; i < 4; ++i)
                qbp_put_byte(dst, off + i, b[3 - i]);
            break;
        case QBP_FC_DOUBLE:
            // Only the bytes within each word change places, the three words keep their order: 1 2
            // 3 4 5 6 becomes 2 1 4 3 6 5.
            for (uint32_t i = 0; i < 6; i += 2) {
                qbp_put_byte(dst, off + i, b[i + 1]);
                qbp_put_byte(dst, off + i + 1, b[i]);
            }
            break;
        default:  // byte
            qbp_put_byte(dst, off, b[0]);
            break;
        }
        off += size;
    }
    // The message's own words after the layout travel unchanged.
    if (dst != src)
        for (uint32_t i = off; i < limit; ++i)
            qbp_put_byte(dst, i, qbp_get_byte(src, i));
    return 0;
}

int QBP_ConvertEndianness(uint16_t* dst, uint16_t* src, int fromLink) {
    const uint16_t* s = src ? src : dst;
    if (!s)
        return -1;
    // The limit comes from the message itself, so both buffers must hold plen + 3 words. Where the
    // length may exceed the buffer, QBP_ConvertEndiannessN with the real size is the one to call.
    uint32_t words = (uint32_t)read_word(s, 2, fromLink) + QBP_HDR_WORDS;
    return QBP_ConvertEndiannessN(dst, src, fromLink, words);
}

const char* qbp_layout_at(int i, const char** name, uint16_t* id, int* selector) {
    // Rows follow the L_ order. Both track layouts carry 0x0201 with selector -1, because the
    // payload length tells them apart and not a selector. For a layout shared by several ids just
    // one of them is given.
    static const struct { uint16_t id; int sel; } kSel[L_COUNT] = {
        {0x0101, -1}, {0x0103, -1}, {0x0105, -1}, {0x0201, -1}, {0x0201, -1},
        {0x0202, -1}, {0x0203, -1}, {0x0204, -1}, {0x0205, -1}, {0x020B, 15},
        {0x020B, 18}, {0x020F, -1}, {0x040A, -1}, {0x0501, -1}, {0x0502, -1},
        {0x0503, -1}, {0x0602, 1}, {0x0602, 2}, {0x0602, 3}, {0x0604, -1},
        {0x0606, -1}, {0x0609, -1}, {0x0701, -1}, {0x0703, -1}, {0x0704, -1},
        {0x0705, -1}, {0x0706, -1}, {0x0707, -1}, {0x0708, -1}, {0x070A, -1},
        {0x070B, -1}, {0x070D, -1}, {0x0801, -1}, {0x0409, -1},
    };
    if (i < 0 || i >= L_COUNT)
        return nullptr;
    build_layouts();
    if (name)
        *name = kDefs[i].name;
    if (id)
        *id = kSel[i].id;
    if (selector)
        *selector = kSel[i].sel;
    return g_layouts[i];
}
