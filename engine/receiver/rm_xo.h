// Receiver clock offset estimate (TCXO offset at L1) and its two interval
// estimators (acquisition results and tracked Dopplers).
#pragma once
#include <cstdint>

typedef struct RM_XO_DATA {
    int16_t offset;           // Hz at L1, centre of the interval
    uint16_t uncertainty;     // Hz, half-width of the interval
    uint16_t fix_based;       // 1 while the estimate comes from a fix
    uint16_t configured;      // 1 after the configuration-driven re-initialisation
} RM_XO_DATA;

extern RM_XO_DATA xo;

// Interval model of one estimator.
typedef struct XO_MODEL {
    int16_t centre;           // Hz (0 after init)
    int16_t half_width;       // Hz (-1 after init)
    int16_t lower;            // Hz (-32768 after init)
    int16_t upper;            // Hz (32767 after init)
    uint16_t limit;           // initial uncertainty, Hz
} XO_MODEL;

extern XO_MODEL xo_modelAcq;
extern XO_MODEL xo_modelTrack;
extern uint16_t g_xo_AcqCountHandoverDopplerOk;
extern double g_xo_AcqClockOffsetSum;
// Doppler RMS error by channel status class 0 ... 7.
extern const uint16_t DopplerRMSErrorTable[8];

// Reason codes of the clock message 0x0704.
enum {
    RM_XO_R_AG_RESEND = 0,
    RM_XO_R_LGF_FLASH = 1,
    RM_XO_R_LGF_NVRAM = 2,
    RM_XO_R_FIX = 4,
    RM_XO_R_ACQ_MODEL = 10,
    RM_XO_R_ACQ_MEAN = 11,
    RM_XO_R_TRACK_MODEL = 12,
    RM_XO_R_TRACK_MEAN = 13,
    RM_XO_R_AG_CONFIG = 20,
    RM_XO_R_ERASED = 30,
    RM_XO_R_LGF_APPLIED = 31,
    RM_XO_R_INIT = 34,
    RM_XO_R_VERSION = 35
};

// Results of xo_push.
enum {
    RM_XO_SENT = 0,
    RM_XO_UNCHANGED = -1,
    RM_XO_NO_RULE = -2,
    RM_XO_BAD_OFFSET = -3,
    RM_XO_BAD_UNC = -4,
    RM_XO_FIX_REFUSED = -6,
    RM_XO_FIX_BASED = -7
};

void RM_XO_Init(void);
void RM_XO_initGeneric(void);
void RM_XO_initConfig(void);
void RM_XO_forceUpdate(uint16_t reason);
// Offset and uncertainty in Hz at L1 from outside (fix, last good fix,
// assistance); the result of xo_push.
int16_t RM_XO_push_clk_offs_unc(int32_t offsetHz, uint16_t uncertaintyHz, uint16_t reason);
void RM_XO_push_acquisition(void);
void RM_XO_push_track(void);
void RM_XO_push_degradation_drift(void);
void RM_XO_push_degradation_unc(void);

// Merges an interval into the record and sends it when it changed.
int16_t xo_push(RM_XO_DATA* record, int32_t offsetHz, uint16_t uncertaintyHz, uint16_t reason);
void xo_InitAcq(uint32_t accuracyPpb);
void xo_InitTrack(uint32_t accuracyPpb);
void xo_InitAcqEstimator(uint32_t accuracyPpb);
void xo_InitTrackEstimator(uint32_t accuracyPpb);
// One interval step of an estimator with two values a, b (Hz): 0 none
// formed, 1 only b, 2 only a, 3 both.
int16_t xo_estimator(int16_t a, int16_t b, XO_MODEL* model);
int16_t xo_ClockOffsetEstimatorAcq(XO_MODEL* model);
int16_t xo_ClockOffsetEstimatorTrack(XO_MODEL* model);
void xo_ClockOffsetAcq(void);
void xo_ClockOffsetTrack(void);
