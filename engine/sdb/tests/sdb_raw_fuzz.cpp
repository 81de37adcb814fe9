// libFuzzer target of the raw-bit assembly: the input is a run of 0x0203
// messages. Prologue: 4 bytes, the tracked PRN mask (big-endian). Each
// message: a count byte (the record count word; values above 31 included),
// then per record 7 bytes: PRN (0..35), flags (bit 7 the reset bit, bits
// 0-5 the signal level), epoch step in units of 5 ms, 32 bits big-endian.
// Each message lies in a buffer of exactly its length. The intake, the
// tracker channel search and the satellite configuration are stand-ins
// that check what reaches them; the slots are checked after each message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sdb_calls.h"
#include "sdb_core.h"
#include "sdb_rawdata.h"
#include "sdb_sf.h"

static uint32_t s_tracked;
static unsigned s_injected;

int16_t SDB_Subframe(SDB_SF_input* in) {
    if (in->prn < 1 || in->prn > 32 || in->sf_id > 7 || (in->control != 1 && in->control != 3) ||
        in->word_flags & 0x80000000u)
        __builtin_trap();
    volatile uint32_t sum = 0;
    for (int k = 0; k < 10; ++k)
        sum += in->words[k];
    ++s_injected;
    return 0;
}
uint16_t MP_QT_searchChannel(uint16_t prn) {
    return (prn >= 1 && prn <= 32 && (s_tracked & (1u << (prn - 1)))) ? (uint16_t)(prn & 15) : (uint16_t)255;
}
uint16_t db_getSvConfigCode(uint16_t) { return 1; }
uint16_t db_getSvConfigCodeModifier(uint16_t) { return 0; }
uint16_t db_getSvConfigValidity(uint16_t) { return 0; }

static void Check(void) {
    for (int p = 0; p < 32; ++p) {
        const RAW_SubfSlot* s = raw.subfPtr[p];
        const RAW_PartialSlot* q = raw.partialPtr[p];
        if (s && (s < raw.subf || s >= raw.subf + RAW_SLOTS || s->owner != p + 1))
            __builtin_trap();
        if (q && (q < raw.partial || q >= raw.partial + RAW_SLOTS || q->owner != p + 1))
            __builtin_trap();
        if (s && (s->word_count > 10 || s->kind != 1))
            __builtin_trap();
        if (q && (q->r > 10 || q->kind != 0))
            __builtin_trap();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4)
        return 0;
    s_tracked = ((uint32_t)data[0] << 24) | ((uint32_t)data[1] << 16) | ((uint32_t)data[2] << 8) | data[3];
    db_rawdata_Init();
    RAWDATA_activate();
    size_t at = 4;
    uint32_t epoch = 1000;
    while (at < size) {
        const unsigned count = data[at++] % 40;
        const size_t have = (size - at) / 7;
        const size_t n = count < have ? count : have;
        // The message holds the records present; its count word may claim more.
        const size_t words = 4 + 8 * n;
        uint16_t* m = (uint16_t*)std::malloc(words * 2);
        if (!m)
            return 0;
        std::memset(m, 0, words * 2);
        m[0] = 0x0203;
        m[2] = (uint16_t)(words - 3);
        m[3] = (uint16_t)count;
        for (size_t i = 0; i < n; ++i, at += 7) {
            uint16_t* r = m + 4 + 8 * i;
            r[0] = (uint16_t)(data[at] % 36);
            r[1] = (uint16_t)(((data[at + 1] & 0x80) ? 0x4000 : 0) | (data[at + 1] & 0x3F));
            epoch += 5u * data[at + 2];
            r[2] = (uint16_t)(epoch >> 16);
            r[3] = (uint16_t)epoch;
            r[4] = (uint16_t)((data[at + 3] << 8) | data[at + 4]);
            r[5] = (uint16_t)((data[at + 5] << 8) | data[at + 6]);
        }
        RAWDATA_interface.rawdata_handler(m);
        std::free(m);
        Check();
        if (n < count && n == have)
            break;
    }
    for (uint16_t p = 0; p <= 33; ++p) {
        const int s = RAWDATA_interface.get_sync(p);
        if (s < -1 || s > 2)
            __builtin_trap();
    }
    return 0;
}
