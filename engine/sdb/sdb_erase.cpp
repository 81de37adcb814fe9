// Flash erase orders of the satellite database: stored ephemerides and
// almanacs per PRN (through the start-up ordering's erase masks) and the
// sections of the monitoring record, UTC, ionosphere, code table and
// suspect record.
#include "nav_config.h"
#include "sdb_calls.h"
#include "sdb_svconfig.h"
#include "sdb_utc.h"

namespace {

uint32_t* EraseMask(uint16_t kind) {
    if (kind == 1)
        return &CF_CO_data.eph_erase_mask;
    if (kind == 2)
        return &CF_CO_data.alm_erase_mask;
    return nullptr;
}

}  // namespace

int16_t sdb_datasetEraseFlash(uint16_t prn, uint16_t kind) {
    uint32_t* mask = EraseMask(kind);
    if (mask == nullptr)
        return -1;
    if (prn >= 1 && prn <= 32)
        *mask |= 1u << (prn - 1);
    CF_CO_P2POrder();
    return 0;
}

void sdb_listEraseFlash(uint16_t kind, uint32_t prn_mask) {
    uint32_t* mask = EraseMask(kind);
    if (mask == nullptr)
        return;
    *mask |= prn_mask;
    CF_CO_P2POrder();
}

void sdb_sectionEraseFlash(uint16_t section) {
    switch (section) {
    case 19:
        sdb_rtm_eraseFlash();
        break;
    case 20:
        db_utc_eraseFlash();
        break;
    case 21:
        db_iono_eraseFlash();
        break;
    case 25:
        sdb_svcode_eraseFlash();
        break;
    case 26:
        sdb_svsuspect_eraseFlash();
        break;
    default:
        break;
    }
}
