// Last good fix: the navigation task's message entries, the store request
// 0x0808 and the forced last good fix 0x0414.
#include <cmath>

#include "krn_clamp.h"
#include "qbp_bus.h"
#include "qbp_ring.h"
#include "qposlib.h"
#include "rm_nv.h"
#include "rm_nv_int.h"
#include "sdb_accept.h"
#include "ud_up.h"

void RM_NV_storeLgf(QbpMsg*) {
    if (RM_NV_fixValid() && SDB_isEphStoreQueueEmpty() == 1)
        RM_NV_force_store(0x2100);
    else
        RM_NV_data.flags |= RM_NV_F_STORE_REQUESTED;
}

void RM_NV_forcedLgf(QbpMsg* m) {
    // Fields up to the time of week at bytes 40-43.
    if (!m || qbp_total_words(m) < 22)
        return;
    UD_position p{};
    p.lat = QPOSLIB_DBL_qbp2dbl(&m[6]) * 0.017453292519943295;
    p.lon = QPOSLIB_DBL_qbp2dbl(&m[9]) * 0.017453292519943295;
    p.alt = QPOSLIB_DBL_qbp2dbl(&m[12]);
    UD_UP_calcXyzFromLla(&p);
    const int32_t x = KRN_ClampI32(std::trunc(p.x));
    const int32_t y = KRN_ClampI32(std::trunc(p.y));
    const int32_t z = KRN_ClampI32(std::trunc(p.z));
    const uint16_t week = m[18];
    const uint32_t tow = (uint32_t)((int64_t)qbp_get_i32(m, 20) * 1000);

    uint16_t* n = RM_NV_data.nvram;
    RM_NV_putXyz(n, RM_NV_NV_W_X, x, y, z);
    qbp_put32(n, RM_NV_NV_W_TOW, tow);
    n[RM_NV_NV_W_WEEK] = week;
    for (uint16_t k = 0; k < 16; ++k)
        n[RM_NV_NV_W_SATS + k] = 0;
    n[RM_NV_NVRAM_VALIDITY_WORD] |= (uint16_t)(RM_NV_VALID_TIME | RM_NV_VALID_POS);
    // A refused copy stays pending and goes again as the next save.
    if (QBP_RingSaveWords(&QBP_storeRing, n, RM_NV_NVRAM_WORDS, RM_NV_storeNv) != 0)
        RM_NV_data.flags |= RM_NV_F_NV_PENDING;

    uint16_t* f = RM_NV_data.flash;
    f[RM_NV_FSH_W_OP] = 0x1101u;
    RM_NV_putXyz(f, RM_NV_FSH_W_X, x, y, z);
    qbp_put32(f, RM_NV_FSH_W_TOW, tow);
    f[RM_NV_FSH_W_WEEK] = week;
    f[RM_NV_FLASH_VALIDITY_WORD] |= (uint16_t)(RM_NV_VALID_TIME | RM_NV_VALID_POS);
    if (QBP_RingSaveWords(&QBP_storeRing, f, RM_NV_FLASH_WORDS, RM_NV_storeFshAgain) != 0)
        RM_NV_data.flags |= RM_NV_F_FSH_PENDING;
}

