// Integrity status: the tables, the satellite positions in them, the
// setters and the clear.
#include "sdb_int.h"

#include "krn_trace.h"

SDB_INT_Data SDB_INT_data;
const int16_t SDB_INT_lookup[5] = {-1, -1, 0, 1, 1};

namespace {

void IntAssert(int line) { QPOS_AssertHandler((uint16_t)line, "int_main", (uint16_t)sizeof "int_main"); }

void SetStatus(uint16_t table, uint16_t prn, uint16_t kind, uint16_t value) {
    if (value > 4) {
        IntAssert(__LINE__);
        return;
    }
    uint16_t word = 0, shift = 0;
    if (!GetPositionIndices(prn, kind, &word, &shift))
        return;
    uint16_t& w = SDB_INT_data.msg[table + word];
    if (((w >> shift) & 0xFu) == value)
        return;
    w = (uint16_t)((w & ~(0xFu << shift)) | ((uint32_t)value << shift));
    SDB_INT_data.flags |= SDB_INT_F_CHANGED;
}

}  // namespace

int16_t GetPositionIndices(uint16_t prn, uint16_t kind, uint16_t* word, uint16_t* shift) {
    uint16_t c;
    if (prn >= 1 && prn <= 32)
        c = prn;
    else if (prn >= 120 && prn <= 138)
        c = (uint16_t)(prn - 87);
    else
        c = 0;
    if (c == 0 || kind > 2) {
        IntAssert(__LINE__);
        return 0;
    }
    *word = (uint16_t)(SDB_INT_KIND_WORDS * kind + c / 4);
    *shift = (uint16_t)(4 * (c % 4));
    return 1;
}

void SDB_INT_SetHealthStatus(uint16_t prn, uint16_t kind, uint16_t value) {
    SetStatus(SDB_INT_W_HEALTH, prn, kind, value);
}

void SDB_INT_SetUraStatus(uint16_t prn, uint16_t kind, uint16_t value) {
    SetStatus(SDB_INT_W_URA, prn, kind, value);
}

void SDB_INT_SetAlertStatus(uint16_t prn, uint16_t kind, uint16_t value) {
    SetStatus(SDB_INT_W_ALERT, prn, kind, value);
}

void SDB_INT_clear(uint16_t bits) {
    if (!(bits & 1u))
        return;
    for (int k = 0; k < 3 * SDB_INT_TABLE_WORDS; ++k)
        SDB_INT_data.msg[SDB_INT_W_HEALTH + k] = SDB_INT_DEFAULT_WORD;
    SDB_INT_data.flags |= SDB_INT_F_LOADED;
    SDB_INT_StoreState();
}
