// Last good fix record and the week and time-of-week getters (kept apart so
// that readers of the record do not pull in the store logic).
#include "rm_nv.h"

RM_NV_DATA RM_NV_data;

uint16_t RM_NV_getLgfWeek(void) {
    switch (RM_NV_data.selected) {
        case RM_NV_SEL_NVRAM: return RM_NV_data.nvram[RM_NV_NV_W_WEEK];
        case RM_NV_SEL_FLASH: return RM_NV_data.flash[RM_NV_FSH_W_WEEK];
        default: return 0;
    }
}

uint32_t RM_NV_getLgfTow(void) {
    switch (RM_NV_data.selected) {
        case RM_NV_SEL_NVRAM: return qbp_get32(RM_NV_data.nvram, RM_NV_NV_W_TOW);
        case RM_NV_SEL_FLASH: return qbp_get32(RM_NV_data.flash, RM_NV_FSH_W_TOW);
        default: return 0;
    }
}
