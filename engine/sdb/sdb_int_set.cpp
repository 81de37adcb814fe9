// Integrity status setters of the health, URA and alert tables.
#include "krn_trace.h"
#include "sdb_int.h"

namespace {

// Writes one satellite's 4-bit status into the table chosen by the three entries below; a bad
// value, PRN or kind changes nothing.
void SetStatus(uint16_t table, uint16_t prn, uint16_t kind, uint16_t value) {
    if (value > 4) {
        QPOS_AssertHandler((uint16_t)__LINE__, "int_main", (uint16_t)sizeof "int_main");
        return;
    }
    uint16_t word = 0, shift = 0;
    if (!GetPositionIndices(prn, kind, &word, &shift))
        return;
    uint16_t& w = SDB_INT_data.msg[table + word];
    // An unchanged value leaves the changed flag alone, so SDB_INT_Track does not store for it.
    if (((w >> shift) & 0xFu) == value)
        return;
    // Value 1 at shift 4 turns 0x2222 into 0x2212.
    w = (uint16_t)((w & ~(0xFu << shift)) | ((uint32_t)value << shift));
    SDB_INT_data.flags |= SDB_INT_F_CHANGED;
}

}  // namespace

void SDB_INT_SetHealthStatus(uint16_t prn, uint16_t kind, uint16_t value) {
    SetStatus(SDB_INT_W_HEALTH, prn, kind, value);
}

void SDB_INT_SetUraStatus(uint16_t prn, uint16_t kind, uint16_t value) {
    SetStatus(SDB_INT_W_URA, prn, kind, value);
}

void SDB_INT_SetAlertStatus(uint16_t prn, uint16_t kind, uint16_t value) {
    SetStatus(SDB_INT_W_ALERT, prn, kind, value);
}
