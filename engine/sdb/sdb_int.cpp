// Integrity status: the tables, the satellite positions in them and the
// clear.
#include "sdb_int.h"

#include "krn_trace.h"

// Holds the shared integrity tables, finds a satellite's nibble for the setters, and resets all
// three tables.
SDB_INT_Data SDB_INT_data;
const int16_t SDB_INT_lookup[5] = {-1, -1, 0, 1, 1};

int16_t GetPositionIndices(uint16_t prn, uint16_t kind, uint16_t* word, uint16_t* shift) {
    uint16_t c;
    // SBAS PRN 138 becomes index 51, so c / 4 peaks at 12. PRN 5 in kind 1 gives word 14, shift 4.
    if (prn >= 1 && prn <= 32)
        c = prn;
    else if (prn >= 120 && prn <= 138)
        c = (uint16_t)(prn - 87);
    else
        c = 0;
    if (c == 0 || kind > 2) {
        QPOS_AssertHandler((uint16_t)__LINE__, "int_main", (uint16_t)sizeof "int_main");
        return 0;
    }
    *word = (uint16_t)(SDB_INT_KIND_WORDS * kind + c / 4);
    *shift = (uint16_t)(4 * (c % 4));
    return 1;
}

void SDB_INT_clear(uint16_t bits) {
    if (!(bits & 1u))
        return;
    for (int k = 0; k < 3 * SDB_INT_TABLE_WORDS; ++k)
        SDB_INT_data.msg[SDB_INT_W_HEALTH + k] = SDB_INT_DEFAULT_WORD;
    // Must precede the store, which refuses tables not marked loaded.
    SDB_INT_data.flags |= SDB_INT_F_LOADED;
    SDB_INT_StoreState();
}
