// Entry points of the assistance feature (filled when the feature is
// activated; every entry may be null and is tested before a call).
#pragma once
#include <cstdint>

#include "qbp_msg.h"

// Status of one assistance input 0x0302: filled by AG_receiveMessage, read
// by AG_processMessage (a local of the navigation task).
typedef struct AG_MSG_STATUS {
    uint16_t subId;          // message word 3
    int32_t ackFrameId;      // frame id to acknowledge
    int32_t requestId;
    uint16_t ackWanted;
    int16_t result;          // 0 accepted, negative refused
    uint16_t hostPort;       // message flags bits 13-15
} AG_MSG_STATUS;

#define EXT_AG_SLOTS 23

typedef struct EXT_AG_INTERFACE {
    void (*AG_mod)(void);                                         // 0
    void (*AG_AQ_init)(int16_t mode);                             // 1
    void (*AG_clearExtraConf)(void);                              // 2
    void (*AG_timebaseMsgHandler)(QbpMsg* msg);                   // 3
    void (*AG_responseVersion)(QbpMsg* msg);                      // 4
    void (*AG_configOutput)(QbpMsg* msg);                         // 5
    void (*AG_sendMeasurementLocation)(QbpMsg* msg);              // 6
    void (*AG_receiveMessage)(QbpMsg* msg, AG_MSG_STATUS* status);  // 7
    void (*AG_responseError)(QbpMsg* msg);                        // 8
    void (*AG_process_app_data)(QbpMsg* msg);                     // 9
    void (*AG_setEphemerisError)(int16_t error, int16_t reason);  // 10
    uint32_t (*AG_getTimebase)(void);                             // 11
    void (*AG_timeArrived)(void);                                 // 12
    void (*AG_locationArrived)(void);                             // 13
    int (*AG_newEphemeris)(const void* record, int16_t kind);     // 14
    int (*AG_newAlmanac)(const void* record);                     // 15
    int (*AG_utcParameters)(void);                                // 16
    int (*AG_ionoParameters)(void);                               // 17
    int (*AG_rtmData)(void);                                      // 18
    int (*AG_acqHandler)(QbpMsg* msg, int16_t kind);              // 19
    void (*AG_trackHandler)(void);                                // 20
    void (*AG_processMessage)(AG_MSG_STATUS* status);             // 21
    void (*AG_processAssistTime)(QbpMsg* msg);                    // 22
} EXT_AG_INTERFACE;

extern EXT_AG_INTERFACE EXT_AG_interface;

// Registers the assistance frame package and fills EXT_AG_interface.
void AGPS_activate(void);
