// User hooks: the fixed points where the engine lets the device's
// application act. They report engine events to the GPS service, limit the
// rate of the four main NMEA sentences (and take the NMEACFG command that
// changes those rates), trace NMEA text in and out, send the chip its
// auto-sleep command after every fix and put the flash flush settings into
// the flash configuration. The rest hand back what they are given.
//
// Hooks declared with their callers: qbp_upcalls.h (USER_SDK_QPOS_init,
// USER_SDK_MA_init, USER_protocol_send_bin), nmea_upcalls.h (hosted-port
// count, routine, decoder, receive and send of bus messages), agps_upcalls.h
// (USER_protocol_receive_bin), sapp.h (factory and port defaults, flash
// configuration, User_VersionString).
#pragma once
#include <cstdint>

#include "qbp_msg.h"

// Engine events reported to the service.
enum : int {
    KAVEX_EVENT_INITIALISED = 1,
    KAVEX_EVENT_RESUMED = 4,
    KAVEX_EVENT_PAUSED = 5,
    KAVEX_EVENT_PLAYBACK_START = 10,
    KAVEX_EVENT_PLAYBACK_END = 11,
};

// 10 sets, 11 clears the playback-running flag of g_KSF_SysG; then hands
// the event to the service and returns its answer (0 when the service is
// not initialised).
int KSF_SysKavexEvent(int event);

// Engine life.
void USER_SDK_init(void);      // event 1
void USER_SDK_cleanup(void);
void USER_SDK_GW_init(void);
void USER_proto_activate(void);  // adds no package
void USER_pause_kavex(void);   // event 5
void USER_resume_kavex(void);  // event 4
void USER_pgml_start_playback(void);  // event 10
void USER_pgml_stop_playback(void);   // event 11

// Host-port packages.
void USER_protocol_init(uint16_t key);
void USER_protocol_close(uint16_t key);
uint16_t USER_protocol_subscribe(uint16_t key, uint16_t id, uint16_t busPort);
uint16_t USER_com_data_content(uint16_t status, uint16_t fileId, const uint16_t* data,
                               uint16_t words);

// Navigation.
void USER_nav_startup(void);
void USER_fix_message(const QbpMsg* msg);
void USER_satellite_message(const QbpMsg* msg);
uint16_t USER_nav_data_content(uint16_t status, uint16_t fileId, const uint16_t* data,
                               uint16_t words);
uint16_t USER_data_content(uint16_t status, uint16_t fileId, const uint16_t* data,
                           uint16_t words);
// Sends the chip command 0x0705 "auto-sleep after this many seconds of host
// suspension" (sender 3, word 3 = 13, words 4-5 the seconds).
void SDK_autosleep(uint16_t seconds);

// Module data.
extern uint32_t USER_nmea_GGA_int;   // rate intervals: n = every n-th fix, 0 = never
extern uint32_t USER_nmea_GSA_int;
extern uint32_t USER_nmea_GSV_int;
extern uint32_t USER_nmea_RMC_int;
extern uint32_t USER_nmea_timecnt;   // fixes seen by the NMEA task, modulo 65535
extern int _NMEACFGenabled;
extern uint16_t _GpsProcAutoSleepTimer;
extern uint16_t sdk_gwcontrol[6];

#define USER_NMEA_TIMECNT_MODULO 65535u
#define USER_NMEA_OUTPUT_RATE_MAX 255   // buffer of the rate setting, terminator included
#define USER_NMEA_TRACE_IN_MAX 100      // characters of input traced
#define USER_NMEA_TRACE_OUT_MAX 512     // characters of output traced and filtered
#define USER_VERSION_CHARS 6
#define USER_NMEA_MASK_ALL 0x1FFF      // every sentence kind of the host port
#define USER_IVN_SLEEP_MAX 604800       // longest interval navigation sleep, seconds
