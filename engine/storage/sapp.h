// Storable application: owner of the flash file system and storage service
// on bus port 7 (sections, files, cache, request queue, factory defaults).
#pragma once
#include <cstdint>

#include "fsh.h"
#include "qbp_msg.h"
#include "qpos_kernel.h"

// ------------------------------------------------------------ subsystem flags
enum : uint32_t {
    SAPP_F_STOP = 0x01,
    SAPP_F_RECLAIM = 0x02,
    SAPP_F_ACTIVE = 0x04,
    SAPP_F_EE_FINISH = 0x08,
    SAPP_F_FLUSH = 0x10,
    SAPP_F_DIRTY = 0x20,
    SAPP_F_BUSY = SAPP_F_RECLAIM | SAPP_F_EE_FINISH | SAPP_F_FLUSH,
};

// Task signals.
enum : uint16_t {
    SAPP_SIG_RECLAIM = 0x0001,
    SAPP_SIG_EE_FINISH = 0x0002,
    SAPP_SIG_FLUSH = 0x0004,
    SAPP_SIG_DONE = 0x0100,
    SAPP_SIG_PORT = 0x0200,
};

enum {
    SAPP_PORT = 7,
    SAPP_RING_WORDS = 800,
    SAPP_MAX_PORTS = 7,
    SAPP_REPLY_KEEP_MS = 1032,
    SAPP_FILE_NONE = 10002,
    SAPP_FILE_MARKER = 4090,
    SAPP_FILE_FILL = 4080,
    SAPP_FILE_HWDATA = 80,
    SAPP_FILE_VERSION = 10000,
    SAPP_FILE_ALL_EPH = 6001,
    SAPP_FILE_ALL_ALM = 6002,
    SAPP_FILE_FORCE_LGF = 9000,
    SAPP_FILE_ESP_AGE = 10004,
    SAPP_DATUM_COUNT = 221,
};

struct QBP_RING {
    uint16_t* begin;
    uint16_t* end;
    uint16_t* write;
    uint16_t* read;
    uint16_t* wrap;
};

// Cached section messages (complete QBP messages).
struct SAPP_CACHE {
    uint16_t output[SAPP_MAX_PORTS][42];
    uint16_t dynamics[16];
    uint16_t user[8];
    uint16_t version[64];
    uint16_t control[14];
    uint16_t algorithm[22];
    uint16_t datum[26];
    uint16_t pospinning[14];
    uint16_t hw[14];
    uint16_t interval[12];
    uint16_t rtc[8];
};

struct SAPP_SUBS_DATA {
    QPOS_TASK sappTask;
    QPOS_TASK reclaimTask;
    QPOS_MSG_PORT port;
    uint32_t flags;
    FSH_CONFIGURATION fshConfig;
    FSH_FILE_HANDLE* file;
    int16_t flashReserve;
    uint16_t epoch;
    uint16_t configMode;
    uint32_t lastFlush;
    alignas(4) uint16_t ringStorage[SAPP_RING_WORDS];
    QBP_RING ring;
    SAPP_CACHE cache;
    uint16_t info[4];
    uint16_t p2p[64];
    uint16_t status[16];
    uint32_t droppedRequests;   // requests lost because the ring was full
    uint16_t* serving;          // ring entry of the parked request being served
    int tasksCreated;
};

extern SAPP_SUBS_DATA SAPPSubsData;

// ------------------------------------------------------------ feature tables
// Entry tables of the extended-ephemeris and self-prediction features; every
// entry may be absent and is tested before each call.
struct EETP_INTERFACE {
    int (*EEFS_init)(void);
    int (*EEFS_store)(uint16_t* message);
    int (*EEFS_finish)(void);
    int (*EEFS_send)(uint16_t sub, uint16_t word6, uint16_t word7);
    int (*EEFS_InvalidateAll)(void);
    int (*EEFS_deinit)(void);
    int (*EEFS_handle_integrity_data)(uint16_t* message);
    int (*EEFS_handle_cfg_data)(uint16_t* message);
    // Filled by no feature of this system: the storage behind EEFS_store and
    // the two port-configuration checks.
    int (*EEFS_storage_start)(uint16_t* message);
    int (*EETP_checkPortProtocol)(uint16_t protocol);
    int (*EETP_checkPortMode)(uint16_t mode);
};

struct ESP_INTERFACE {
    uint16_t days;     // prediction days + 2; 0 when the feature is not activated
    uint16_t points;
    int (*ESPFS_init)(void);
    int (*ESPFS_storeInbuff)(uint16_t* message);
    uint16_t* (*ESPFS_readInbuff)(void);
    uint16_t* (*ESPFS_mallocReplybuff)(void);
    int (*ESPFS_send)(uint16_t file, uint16_t* request);
    uint16_t (*ESPFS_getMaxSize)(uint16_t section);
    int (*ESPOD_init)(void);
    int (*ESPOD_clear)(void);
    int (*ESPOD_updateOrderList)(uint32_t mask, uint16_t week, uint32_t tow);
    int (*ESPOD_update)(uint16_t* message);
    int (*ESPOD_setNotAvailable)(uint16_t prn);
    int (*ESPOD_buildEspOrder)(uint16_t* message);
    // reply: section 23 point read; record: 58-word ephemeris record.
    int (*ESPOD_convEphe)(const uint16_t* reply, uint16_t* record, uint16_t week, uint32_t tow);
    int (*ESPOD_sendEspCmd)(uint16_t type, uint32_t value);
    // table: integrity message (section 4 layout, see int_util.h).
    int (*ESPOD_sendIntegrityData)(const uint16_t* table);
};

extern EETP_INTERFACE EETP_interface;
extern ESP_INTERFACE ESP_interface;

// ------------------------------------------------------------ factory defaults
struct SAPP_FACTORY_DEFAULTS {  // far_init_values, 168 bytes
    int16_t hwWord1, hwWord2, hwWord3;
    int16_t tcxoPpb, tcxoAgingPpb, rtcUncertainty;
    int16_t tzHours, tzMinutes;
    int16_t datumNumber;
    int16_t datumDx, datumDy, datumDz;
    double datumA;
    double datumF;
    char datumCode[8];
    int16_t sbasPed, prefilterPed, raimModePed, postFilterPed, minCn0Ped;
    int16_t reserved1[3];
    double pinPosThresholdPed;
    double pinVelThresholdPed;
    int16_t pinPosTimeoutPed, pinDeepDelayPed;
    int16_t reserved2[2];
    int16_t sbas, prefilter, raimMode, postFilter, minCn0;
    int16_t reserved3[3];
    double pinPosThreshold;
    double pinVelThreshold;
    int16_t pinPosTimeout, pinDeepDelay;
    int16_t reserved4[2];
    int16_t navMode, minSoftElevation, minHardElevation, altitudeAiding, antennaDelay;
    int16_t timeoutTo2DStart, timeoutTo2DReacq, allow2DStart, algorithmNoKey;
    int16_t trackerDutyCycling, searchEngineDutyCycling, lnaConfig;
    int16_t ivnControlFlags, ivnReserved;
    uint32_t ivnSleepTime;
    int16_t ivnFixTime, ivnWaitTime;
    int16_t rtcCalibrationEnable, rtcCalibrationInterval;
};
static_assert(sizeof(SAPP_FACTORY_DEFAULTS) == 168, "factory-default record");

struct SAPP_COM_DEFAULTS {  // init_com_values entry: 17 x u32
    uint16_t protocol;
    uint16_t reserved;
    uint32_t baud;
    uint32_t items[15];
};

extern const SAPP_FACTORY_DEFAULTS far_init_values;

// Hooks of the engine build-up and the user layer.
void USER_SDK_SA_init(SAPP_FACTORY_DEFAULTS* record);
// The record part of USER_SDK_SA_init alone (the user version text stays).
void USER_SDK_SA_values(SAPP_FACTORY_DEFAULTS* record);
void USER_SDK_SA_com_init(SAPP_COM_DEFAULTS* ports, uint16_t count);
uint16_t USER_getComSubsHostedPortsNum(void);
void USER_fsh_config(FSH_CONFIGURATION* config);
extern const char* User_VersionString;

// ------------------------------------------------------------ subsystem (request queue)
void Init_Subsystem_SAPP(void);
void Stop_Subsystem_SAPP(void);
void SAPP_task(void);
void SAPP_reclaimTask(void);
void SAPP_FshConfig(void);
void SAPP_registerSub(uint16_t id);
void SAPP_subscribeSub(uint16_t id);
uint16_t* SAPP_inputMsgHandler(uint16_t* message);
int SAPP_inputStore(uint16_t* message);
uint16_t* SAPP_mallocQbp(uint16_t dataWords, uint16_t id, uint16_t word3, uint16_t word5, uint16_t flags);
void SAPP_sendInfoMsg(uint16_t id);
void SAPP_periodicMessaging(void);
void SAPP_checkReclaim(void);
void SAPP_FshFill(void);
int QBP_InitQbpMsgData(uint16_t* message, uint16_t dataWords, uint16_t id, uint16_t port);

void QBPRING_init(QBP_RING* ring, uint16_t* storage, uint16_t words);
uint16_t* QBPRING_malloc(QBP_RING* ring, uint16_t n, uint16_t type);
uint16_t* QBPRING_getStatic(QBP_RING* ring);
int QBPRING_waitSpace(QBP_RING* ring, uint16_t words);
uint16_t QBPRING_getAvailableSpace(const QBP_RING* ring);
// Frees the entry of a parked request once it has been served.
void QBPRING_release(QBP_RING* ring, uint16_t* message);

// ------------------------------------------------------------ sections and cache
uint16_t SAPP_convSectToFile(uint16_t section, uint16_t sub);
uint16_t SAPP_convFileToSect(uint16_t file, uint16_t* sub);
uint16_t SAPP_convSectToQbp(uint16_t section);
int SAPP_convFileToParts(uint16_t file, uint16_t mode, uint16_t offsets[2], uint16_t lengths[2]);
uint16_t* SAPP_cacheGetBuffer(uint16_t section, uint16_t sub);
uint16_t* SAPP_cacheGetCopiedBuffer(uint16_t section, uint16_t sub);
uint16_t* SAPP_cacheStore(uint16_t* message, uint16_t section, uint16_t sub);
void SAPP_cacheSend(uint16_t section, uint16_t sub, uint16_t flags);
void SAPP_cacheSendMode(void);
void SAPP_configCacheInit(void);
void SAPP_configCacheInitMode(void);
int SAPP_cacheUpdateHW(const uint16_t data[20]);
void SAPP_readCacheItem(uint16_t mode, uint16_t file, uint16_t words, uint16_t* buffer);
void SAPP_readCacheItemMode(uint16_t mode, uint16_t file, uint16_t* buffer);
void SAPP_readCacheItemParts(uint16_t mode, uint16_t file, uint16_t* destination, const uint16_t offsets[2],
                             const uint16_t lengths[2]);
void SAPP_updateDatum(uint16_t* message);
int SAPP_CheckSection(const uint16_t* message, uint16_t section, int16_t mode);
// Replaces a cached section that fails its read check by its factory values,
// in the cache and in its file (the parts of the present mode), and says so
// in the log; 1 when it did.
int SAPP_repairSection(uint16_t section, uint16_t sub);
// The same for every cached section with a check.
void SAPP_repairCache(void);

// NMEA sentence kinds of a port's mask (bits 0 to 12) and their costs: a
// port carries a mask when speed * 3 reaches 32 * the summed costs.
enum { SAPP_NMEA_KINDS = 13 };
extern const uint16_t SAPP_nmeaCost[SAPP_NMEA_KINDS];
uint32_t SAPP_nmeaMaskCost(uint16_t mask);
int SAPP_portCarries(uint32_t baud, uint16_t mask);
int SAPP_versionValid(void);
uint16_t SAPP_hostedPorts(void);

struct SAPP_DATUM {
    int16_t dx, dy, dz, zero;
    double a;
    double f;
    char code[8];
};
const SAPP_DATUM* SAPP_datum(uint16_t number);  // 1..221, else null

// ------------------------------------------------------------ requests
void SAPP_processRequest(uint16_t* request);
void SAPP_processFactoryInit(void);
uint16_t* SAPP_FshRead(uint16_t file, uint32_t offset, int16_t length, uint16_t flags);
int16_t SAPP_FshWrite(uint16_t file, uint32_t offset, int16_t length, const uint16_t* data, int16_t* code);
uint16_t* SAPP_FshWriteResponse(uint16_t file, uint32_t offset, uint16_t length, uint16_t flags, int16_t step,
                                int16_t code);
uint16_t* SAPP_FshErase(uint16_t file, uint16_t flags);

// ------------------------------------------------------------ defaults
void SAPP_InitializeFsh(void);
int SAPP_writeInitFile(const uint16_t* data, uint16_t words, uint16_t file);
