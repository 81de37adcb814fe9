// Algorithm configuration record of navigation: compiled defaults, the user
// block from the start-up defaults, and its debug message (0x0603 kind 9).
#include "nav_config.h"

#include <cmath>
#include <cstring>

#include "qbp_msg.h"
#include "qposlib.h"

CF_AL_DATA CF_AL_data;
CF_DA_DATA CF_DA_data = {0.0, 0.0, 0.0, 0, 0, 0, 1, {0}};

void CF_DA_init(void) {
    memset(&CF_DA_data, 0, sizeof CF_DA_data);
    CF_DA_data.index = 1;
}

int CF_DA_isUsable(const CF_DA_DATA* d) {
    if (!d || !std::isfinite(d->a) || !std::isfinite(d->e2) || !std::isfinite(d->b))
        return 0;
    if (!(d->a > 6300000.0 && d->a < 6400000.0) || !(d->e2 >= 0.0 && d->e2 < 0.01))
        return 0;
    return std::fabs(d->b - d->a * std::sqrt(1.0 - d->e2)) < 1.0 ? 1 : 0;
}

void CF_AL_init(void) {
    memset(&CF_AL_data, 0, sizeof CF_AL_data);
    CF_AL_data.lna_config = 1;
    CF_AL_data.channels = 12;
    CF_AL_data.tcxo_ppb = 500;
    CF_AL_data.tracker_dc_caps = -1;
    CF_AL_USER& u = CF_AL_data.user;
    u.lgf_flags = 0;
    u.first_fix_opt = 15;
    u.dr_speed_limit = 0.0;
    u.dr_speed_decay = 0.95;
    u.dr_time_low = 10;
    u.dr_time_high = 4;
    u.hdop_threshold = 30;
    u.ura_limit = -1;
    USER_SDK_NAV_init(&u);

    uint16_t* m = CF_AL_data.al_debug_msg;
    QBP_InitQbpMsg(m, CF_AL_DEBUG_WORDS, QBPMSG_DEBUG_DATA, 3);
    m[3] = 9;
    m[4] = u.lgf_flags;
    m[5] = u.first_fix_opt;
    QPOSLIB_DBL_dbl2qbp(m + 6, u.dr_speed_limit);
    QPOSLIB_DBL_dbl2qbp(m + 9, u.dr_speed_decay);
    m[12] = u.dr_time_low;
    m[13] = u.dr_time_high;
    m[14] = u.hdop_threshold;
    m[15] = (uint16_t)u.ura_limit;
}
