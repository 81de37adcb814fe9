// Erase/clear mask of control requests and assistance, and the application
// of the selected last good fix.
#include <cstring>

#include "aiding_orders.h"
#include "nav_config.h"
#include "qbp_bus.h"
#include "qposlib.h"
#include "rm_core.h"
#include "rm_gc.h"
#include "rm_nv.h"
#include "rm_rtc.h"
#include "rm_sv.h"
#include "rm_xo.h"
#include "sbas_interface.h"
#include "sdb_core.h"
#include "sdb_int.h"
#include "ud_tm.h"
#include "ud_up.h"

// Storage requests of the mask: extended-ephemeris erase and factory
// initialisation (kept until the next request of the same kind).
static uint16_t im_eeEraseMsg[6];
static uint16_t im_factoryMsg[6];

#define LGF_CANDIDATE_FLAGS \
    (RM_NV_F_NV_VALID | RM_NV_F_FSH_VALID | RM_NV_F_NV_PENDING | RM_NV_F_FSH_PENDING)
// This narrower set drops copies still pending but leaves those already marked valid, unlike the
// candidate set above.
#define LGF_PENDING_FLAGS (RM_NV_F_NV_PENDING | RM_NV_F_FSH_PENDING)

// Both stored copies lose the bits together; otherwise the value erased from one store could still
// be offered from the other.
static void both_validity_clear(uint16_t bits) {
    RM_NV_data.nvram[RM_NV_NVRAM_VALIDITY_WORD] &= (uint16_t)~bits;
    RM_NV_data.flash[RM_NV_FLASH_VALIDITY_WORD] &= (uint16_t)~bits;
}

static void nvram_sats_clear(void) {
    memset(&RM_NV_data.nvram[RM_NV_NV_W_SATS], 0, 16 * sizeof(uint16_t));
}

static void esp_cmd(uint16_t type, int32_t value) {
    if (ESPOD_interface.ESPOD_sendEspCmd)
        (void)ESPOD_interface.ESPOD_sendEspCmd(type, value);
}

static void sbas_clear(uint16_t bits) {
    if (EXT_SBAS_interface.SBAS_clear)
        EXT_SBAS_interface.SBAS_clear(bits);
}

// The caller supplies the buffer because the message is queued, not copied here; one static buffer
// per kind keeps an erase and a factory request in the same mask from overwriting each other.
static void storage_request(uint16_t* m, uint16_t section, uint16_t operation) {
    QBP_InitQbpMsg(m, 6, QBPMSG_DATA_CFG, QBP_PORT_NAV);
    m[3] = section;
    m[4] = operation;
    m[5] = 127;
    QBP_SendQbpMsg(m);
}

// Each group of bits is tested on its own and in a fixed order, so one mask can trigger several
// clears. A mask of 0 does nothing.
void RM_IM_process_control(uint32_t mask) {
    if (mask & 0x00001u) {
        UD_UP_init();
        for (int k = 0; k < 3; ++k) {
            // Each coordinate takes two words, so k = 2 writes the pair at offset 4 from the
            // first.
            qbp_put32(RM_NV_data.nvram, RM_NV_NV_W_X + 2 * k, 0);
            qbp_put32(RM_NV_data.flash, RM_NV_FSH_W_X + 2 * k, 0);
        }
        (void)QPOSLIB_DBL_dbl2qbp(&RM_NV_data.nvram[RM_NV_NV_W_ALT_UNC], 0.0);
        (void)QPOSLIB_DBL_dbl2qbp(&RM_NV_data.flash[RM_NV_FSH_W_ALT_UNC], 0.0);
        both_validity_clear(RM_NV_VALID_POS);
        nvram_sats_clear();
        RM_NV_data.flags &= (uint16_t)~LGF_CANDIDATE_FLAGS;
        RM_SV_Clear_list();
    }
    if (mask & 0x00002u) {
        // This bit drops the running time and the accurate clock record, while the week and time
        // of week in both stores stay until bit 0x00004 is given.
        RM_RO_RTC_erase_accurate_time();
        UD_TM_Init();
        RM_SV_Clear_list();
    }
    if (mask & 0x00004u) {
        RM_NV_data.nvram[RM_NV_NV_W_WEEK] = 0;
        qbp_put32(RM_NV_data.nvram, RM_NV_NV_W_TOW, 0);
        RM_NV_data.flash[RM_NV_FSH_W_WEEK] = 0;
        qbp_put32(RM_NV_data.flash, RM_NV_FSH_W_TOW, 0);
        both_validity_clear(RM_NV_VALID_TIME);
        nvram_sats_clear();
        RM_NV_data.flags &= (uint16_t)~LGF_CANDIDATE_FLAGS;
        // With the stored time gone the earlier choice of store no longer holds, so the selection
        // is withdrawn along with the candidate flags.
        RM_NV_data.selected = RM_NV_SEL_NONE;
        UD_TM_Init();
        RM_SV_Clear_list();
        RM_RO_RTC_read_enable(0);
        (void)SDB_DB_Clear(4);
        esp_cmd(7, 0);
    }
    if (mask & 0x20000u) {
        both_validity_clear(RM_NV_VALID_HOST_TIME);
        RM_NV_data.flags &= (uint16_t)~LGF_PENDING_FLAGS;
    }
    if (mask & 0x00008u) {
        RM_XO_initGeneric();
        RM_XO_forceUpdate(RM_XO_R_ERASED);
        // The clock offset fills two words in NVRAM but a single word in flash, hence the
        // different writes.
        qbp_put32(RM_NV_data.nvram, RM_NV_NV_W_CLOCK, 0);
        RM_NV_data.flash[RM_NV_FSH_W_CLOCK] = 0;
        both_validity_clear(RM_NV_VALID_CLOCK);
        RM_NV_data.flags &= (uint16_t)~LGF_PENDING_FLAGS;
    }
    if (mask & 0x00010u)
        (void)SDB_DB_Clear(8);
    if (mask & 0x00020u) {
        (void)SDB_DB_Clear(0x10);
        sbas_clear(1);
    }
    if (mask & 0x00040u) {
        (void)SDB_DB_Clear(2);
        sbas_clear(2);
    }
    if (mask & 0x00200u)
        (void)SDB_DB_Clear(1);
    if (mask & 0x00800u)
        storage_request(im_eeEraseMsg, 22, 2);
    // The pair is tested first so that both bits together send one command, type 6. 0x01000 alone
    // sends type 8 and 0x02000 alone type 2.
    if ((mask & 0x03000u) == 0x03000u)
        esp_cmd(6, -1);
    else if (mask & 0x01000u)
        esp_cmd(8, -1);
    else if (mask & 0x02000u)
        esp_cmd(2, -1);
    if (mask & 0x04000u)
        (void)SDB_DB_Clear(0x40);
    if (mask & 0x08000u)
        (void)SDB_DB_Clear(0x80);
    if (mask & 0x00400u) {
        sbas_clear(8);
        SDB_INT_clear(1);
    }
    // The four lowest bits share one update, placed after all their edits to the stored images so
    // that it sees the final contents.
    if (mask & 0x0000Fu)
        RM_NV_update(3);
    // The two bits are packed into one value: 0x00080 gives 2, 0x10000 gives 1 and both give 3.
    if (mask & 0x10080u)
        RM_GC_sendCmd(0, RM_GC_CMD_CLEAR, (int32_t)(((mask & 0x00080u) ? 2 : 0) | ((mask & 0x10000u) ? 1 : 0)));
    if (mask & 0x00100u)
        storage_request(im_factoryMsg, 0x0400, 4);
}

void RM_IM_process_LGFdata(void) {
    RM_NV_position lgf;
    // A return of 0 means a position was found. The structure is cleared before the three
    // coordinates are filled, so its other fields hold no stack leftovers.
    if (RM_NV_getLgfPosition(&lgf) == 0) {
        UD_position p;
        UD_UP_clearPosition(&p);
        p.lat = lgf.lat;
        p.lon = lgf.lon;
        p.alt = lgf.height;
        UD_UP_setPosition(&p, UD_UP_SRC_LGF);
    }
    // Bit 0x0002 of the user flags keeps the stored time from being applied; position and clock
    // offset are still offered.
    if (!(CF_AL_data.user.lgf_flags & 0x0002u) && RM_NV_isLgfValid(RM_NV_VALID_TIME)) {
        UD_TM_time stamp;
        UD_TM_InitStruct(&stamp, 1);
        stamp.tow_ms = RM_NV_getLgfTow();
        stamp.week = RM_NV_getLgfWeek();
        stamp.source = 1;
        UD_TM_SetTime(&stamp);
    }
    int32_t offset = 0;
    uint16_t source = 0;
    // The source reported with the offset selects the reason code, so the clock module can tell an
    // NVRAM value from a flash one.
    if (RM_NV_getLgfMclkOffset(&offset, &source) == 0)
        (void)RM_XO_push_clk_offs_unc(offset, 4,
                                      source == RM_NV_SEL_NVRAM ? RM_XO_R_LGF_NVRAM : RM_XO_R_LGF_FLASH);
    // The update is forced even when no offset was available.
    RM_XO_forceUpdate(RM_XO_R_LGF_APPLIED);
}
