// Start-up defaults of the engine: the default subsystem and feature slots,
// the self-prediction settings and navigation's user block, read from the
// configuration. A missing key keeps the field's present value.
#include <cstring>

#include "aiding_entries.h"
#include "kavex_main.h"
#include "nav_config.h"
#include "nav_entries.h"
#include "nmea.h"
#include "qposlib.h"

uint16_t _ESP_days;
uint16_t _ESP_pri;

void USER_default_subsystems(KAVEX_DEFAULT_SUBSYSTEMS* table) {
    if (!table)
        return;
    table->ma = create_subsystem_MA;
    table->com = create_subsystem_COM;
}

void USER_default_features(FeatureTable* table) {
    _ESP_days = (uint16_t)QPOSLIB_CfgGetInt32("Kavex:Esp", 3);
    _ESP_pri = (uint16_t)QPOSLIB_CfgGetInt32("Kavex:EspPriority", 0);
    if (!table)
        return;
    table->slot[0] = activate_feature_SBAS;
    table->slot[1] = EETP_activate;
    table->slot[2] = _ESP_days ? ESP_activate : nullptr;
    table->slot[3] = NMEA_activate;
    table->slot[4] = AGPS_activate;
    table->slot[5] = GS_activate;
    table->slot[6] = activate_feature_RAWDATA;
}

int UI_isFeatureESP(void) { return _ESP_days != 0 ? 1 : 0; }

void USER_SDK_ESP_init(ESP_USER_SETUP* setup) {
    if (setup)
        setup->days = _ESP_days;
}

uint16_t ESP_getPriority(void) { return _ESP_pri; }

// ------------------------------------------------ navigation's user block
static uint16_t cfg_u16(const char* key, uint16_t present) {
    return (uint16_t)QPOSLIB_CfgGetInt32(key, (int32_t)present);
}

void USER_SDK_NAV_init(CF_AL_USER* user) {
    if (!user)
        return;
    // Two on/off keys; a missing one keeps its bit.
    uint16_t flags = user->lgf_flags;
    if (QPOSLIB_CfgGetBoolean("Kavex:HideLGFtime", (flags & 2) ? 1 : 0) != 0)
        flags = (uint16_t)(flags | 0x0002);
    else
        flags = (uint16_t)(flags & ~0x0002);
    if (QPOSLIB_CfgGetBoolean("Kavex:ForceStoreLGF", (flags & 1) ? 1 : 0) != 0)
        flags = (uint16_t)(flags | 0x0001);
    else
        flags = (uint16_t)(flags & ~0x0001);
    user->lgf_flags = flags;

    // Each mode is two bits (the store refuses a mode outside 1 to 3, which
    // then reads as its default): a larger value must not reach the other
    // bits.
    uint16_t ff = user->first_fix_opt;
    ff = (uint16_t)(ff & ~0x000C);
    ff = (uint16_t)(ff | ((QPOSLIB_CfgGetInt32("Kavex:FirstFixOptStartMode", 0) & 3) << 2));
    ff = (uint16_t)(ff & ~0x0003);
    ff = (uint16_t)(ff | (QPOSLIB_CfgGetInt32("Kavex:FirstFixOptReacqMode", 0) & 3));
    user->first_fix_opt = ff;

    user->dr_speed_limit = QPOSLIB_CfgGetDouble("Kavex:DRspeedLimit", user->dr_speed_limit);
    user->dr_speed_decay = QPOSLIB_CfgGetDouble("Kavex:DRspeedDecay", user->dr_speed_decay);
    user->dr_time_low = cfg_u16("Kavex:DRtimeLimitLow", user->dr_time_low);
    user->dr_time_high = cfg_u16("Kavex:DRtimeLimitHigh", user->dr_time_high);
    user->hdop_threshold = cfg_u16("Kavex:HdopThreshold", user->hdop_threshold);
    user->ura_limit = (int16_t)QPOSLIB_CfgGetInt32("Kavex:UraIndexLimit", user->ura_limit);
}
