// Satellite integrity class from the section 4 integrity tables.
#include "int_util.h"

#include "krn_trace.h"

namespace {

const char kFile[] = "INT_util";
const uint16_t kAssertLine = 30;

// Classes of the entry values 0..4.
const int16_t kClass[5] = {-1, -1, 0, 1, 1};

}  // namespace

int16_t INT_get_integrity_status(const QbpMsg* msg, uint16_t kind, uint16_t prn) {
    uint16_t entry;
    if (prn >= 1 && prn <= 32)
        entry = prn;
    else if (prn >= 120 && prn <= 138)
        entry = (uint16_t)(prn - 87);
    else
        entry = 0;
    if (entry == 0 || kind >= INT_KINDS || msg == nullptr) {
        QPOS_AssertHandler(kAssertLine, kFile, (uint16_t)sizeof kFile);
        return 0;
    }
    // PRN 5 of kind 1 is read from word 6 + 13 + 1 = 20, bits 4 to 7. The highest entry, 51 for
    // PRN 138, falls into the last of the kind's 13 words, so a checked PRN stays inside its
    // table.
    const uint16_t w = msg[INT_TABLE_W_FIRST + INT_KIND_WORDS * kind + entry / 4];
    const uint16_t v = (uint16_t)((w >> (4 * (entry % 4))) & 0xFu);
    return v <= 4 ? kClass[v] : (int16_t)0;
}
