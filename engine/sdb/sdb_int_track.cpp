// Integrity status read by the database: store timing per track epoch and
// a satellite's integrity class.
#include "int_util.h"
#include "krn_trace.h"
#include "sdb_int.h"

namespace {

// Class of the PRN in one kind of the health table (the store message holds
// it from word 6); a value above 4 (only from a damaged stored table) reads
// as no information.
int16_t ClassOf(uint16_t kind, uint16_t prn) {
    return INT_get_integrity_status(SDB_INT_data.msg, kind, prn);
}

}  // namespace

void SDB_INT_Track(void) {
    if (SDB_INT_data.epoch_count < 3)
        SDB_INT_data.epoch_count++;
    else if (SDB_INT_data.flags & SDB_INT_F_CHANGED)
        SDB_INT_StoreState();
    if ((SDB_INT_data.flags & SDB_INT_F_LOADED) && SDB_INT_data.msg[SDB_INT_W_URA] != SDB_INT_DEFAULT_WORD)
        QPOS_AssertHandler((uint16_t)__LINE__, "int_main", (uint16_t)sizeof "int_main");
}

int16_t SDB_INT_GetIntegrityStatus(uint16_t prn) {
    if (!(SDB_INT_data.flags & SDB_INT_F_LOADED))
        return 0;
    if (!((prn >= 1 && prn <= 32) || (prn >= 120 && prn <= 138))) {
        QPOS_AssertHandler((uint16_t)__LINE__, "INT_util", (uint16_t)sizeof "INT_util");
        return 0;
    }
    const int16_t c = ClassOf(2, prn);
    return c != 0 ? c : ClassOf(0, prn);
}
