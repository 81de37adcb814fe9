#include "assist_user_hooks_double.h"

#include "agps_upcalls.h"
#include "qposlib.h"

int g_assistReceiveBinResult = -1;
std::vector<std::vector<uint8_t>> g_assistReceiveBin;

void assist_user_hooks_reset(void) {
    g_assistReceiveBinResult = -1;
    g_assistReceiveBin.clear();
}

int USER_protocol_receive_bin(uint16_t key, uint16_t portIndex, uint16_t busPort,
                              const uint8_t* frame, uint16_t length) {
    (void)key; (void)portIndex; (void)busPort;
    if (frame)
        g_assistReceiveBin.emplace_back(frame, frame + length);
    return g_assistReceiveBinResult;
}

// The documented defaults: speed 115200 without a named host line, else
// the configured speed; output mask from the configuration.
void USER_SDK_SA_com_init(uint32_t* records, uint16_t ports) {
    (void)ports;
    if (!records)
        return;
    records[2] = (uint32_t)QPOSLIB_CfgGetInt32("Kavex:NmeaOutputMask", (int32_t)records[2]) & 0xFFFFu;
    if (QPOSLIB_CfgStringIsEmpty("Kavex:NmeaComPort1Name"))
        records[1] = 115200;
    else
        records[1] = (uint32_t)QPOSLIB_CfgGetInt32("Kavex:NmeaComPort1Speed", (int32_t)records[1]);
}
