// Factory defaults: the built-in configuration written into a new flash
// image, each section's file in its layout, the initialisation marker last.
#include <cstring>

#include "applog.h"
#include "fsh.h"
#include "qposlib.h"
#include "sapp.h"

const SAPP_FACTORY_DEFAULTS far_init_values = {
    -1, -1, 0,              // hardware words 1-3
    0, 0, 100,              // TCXO ppb, TCXO ageing ppb, RTC uncertainty
    999, 999,               // time zone hours, minutes
    1,                      // datum number
    0, 0, 0,                // datum shifts
    6378137.0,
    1.0 / 298.257223563,
    {'W', 'G', 'S', '8', '4', 0, 0, 0},
    1, 1, 4095, 31, 7,      // pedestrian: SBAS, prefilter, RAIM mode, post-filter, C/N0
    {0, 0, 0},
    0.0, 0.0,               // pedestrian pinning thresholds
    1, 0,                   // pedestrian pinning time-out, deep pinning delay
    {0, 0},
    1, 1, 4095, 31, 7,      // SBAS, prefilter, RAIM mode, post-filter, C/N0
    {0, 0, 0},
    50.0, 1.0,              // pinning thresholds
    120, 600,               // pinning time-out, deep pinning delay
    {0, 0},
    1, 5, 2, 100, 0,        // navigation mode, soft/hard elevation, altitude aiding, antenna delay
    0, 0, 0, -1,            // 2D time-outs, allow 2D start, word without key
    0, 0, 1,                // tracker and search-engine duty cycling, LNA configuration
    0, 0,                   // interval navigation control flags, reserved
    0u,                     // interval navigation sleep time
    0, 0,                   // interval navigation fix time, wait time
    1, 60,                  // RTC calibration enable, interval
};

namespace {

struct SvCode {
    uint16_t code;
    uint16_t week;
    uint32_t time;
    double first;
    double second;
};
const SvCode kSvCodes[32] = {
    {290, 1550, 424800u, 1.65400326552, -8.00497629654e-09},
    {777, 1550, 424800u, -2.54269512672, -7.95961726429e-09},
    {2593, 1550, 424800u, 2.59172190177, -8.24677208259e-09},
    {865, 1550, 424800u, -2.52447414557, -8.28105922507e-09},
    {1186, 1550, 424800u, -1.48460276328, -8.01640534403e-09},
    {641, 1550, 424800u, 2.66029307218, -8.48213902942e-09},
    {162, 1550, 424800u, 0.614015788976, -7.9221157022e-09},
    {2113, 1550, 424800u, 0.67683941173, -7.69817780286e-09},
    {2049, 1550, 424784u, 0.580877394138, -8.22355682986e-09},
    {1089, 1550, 424784u, -1.45746556415, -7.99354724904e-09},
    {809, 1550, 424800u, -2.74883085952, -8.86429780501e-09},
    {354, 1550, 424800u, 1.66688483267, -7.81639701288e-09},
    {1353, 1550, 424800u, -0.372351967097, -7.84068373881e-09},
    {1289, 1550, 424800u, -0.392601189073, -7.7810383972e-09},
    {1314, 1550, 424800u, -0.448847988572, -8.33320425426e-09},
    {265, 1550, 424800u, 1.68400879496, -7.93033033009e-09},
    {610, 1550, 424800u, 2.72686857949, -7.97890378194e-09},
    {1129, 1550, 424800u, -1.45385295232, -8.51785480284e-09},
    {585, 1550, 424800u, 2.78256450841, -7.99354724904e-09},
    {1033, 1550, 424800u, -1.50776468879, -8.39534970001e-09},
    {841, 1550, 424800u, -2.51213346165, -8.48428197583e-09},
    {1065, 1550, 424800u, -1.4484169594, -8.29070248389e-09},
    {1385, 1550, 424800u, -0.427211162465, -8.07105047736e-09},
    {2945, 1550, 424800u, -2.47798783894, -8.17569769348e-09},
    {129, 1550, 424800u, 0.519788836114, -8.13391023858e-09},
    {1409, 1550, 424800u, -0.374955627733, -8.09498004555e-09},
    {2145, 1550, 424800u, 0.556573027615, -7.55174313184e-09},
    {329, 1550, 424800u, 1.6920525798, -7.90818655057e-09},
    {514, 1550, 424800u, 2.73507273819, -8.1121236168e-09},
    {2337, 1550, 424800u, 1.61717261028, -8.25355807954e-09},
    {34, 1550, 424800u, 0.612475089006, -7.80568228085e-09},
    {1153, 1552, 338400u, -1.64573389432, -8.10676625078e-09},
};

void put_dbl(uint16_t* w, double v) { QPOSLIB_DBL_dbl2qbp(w, v); }

}  // namespace

int SAPP_writeInitFile(const uint16_t* data, uint16_t words, uint16_t file) {
    FSH_FILE_HANDLE* h = nullptr;
    int r = FSH_Open(0, (int16_t)file, FSH_MODE_W, &h);
    if (r != 0) return r;
    SAPPSubsData.file = h;
    int w = FSH_Write(0, data, (int16_t)words, h);
    int c = FSH_Close(0, h);
    SAPPSubsData.file = nullptr;
    if (w != (int)words) return w < 0 ? w : -1;
    return c;
}

namespace {

// The factory records as the user layer completes them; with version the
// user version text is taken too.
uint16_t factory_records(SAPP_FACTORY_DEFAULTS* r, SAPP_COM_DEFAULTS ports[SAPP_MAX_PORTS], bool version) {
    *r = far_init_values;
    uint16_t n = SAPP_hostedPorts();
    memset(ports, 0, sizeof(SAPP_COM_DEFAULTS) * SAPP_MAX_PORTS);
    for (uint16_t i = 0; i < n; ++i) {
        ports[i].protocol = 0;
        ports[i].baud = 9600;
        ports[i].items[0] = 29;
    }
    if (version)
        USER_SDK_SA_init(r);
    else
        USER_SDK_SA_values(r);
    USER_SDK_SA_com_init(ports, n);
    return n;
}

// The factory files in the order they are written (ports 83.. after 77).
const uint16_t kFactoryFiles[] = {77, 83, 84, 85, 86, 87, 88, 89, 4, 2, 72, 75, 92, 93, 73, 78, 82, 5, 90, 91};

// One file's factory words into w (324 words); their count, 0 for a file
// without factory values.
uint16_t factory_file(uint16_t file, const SAPP_FACTORY_DEFAULTS& r, const SAPP_COM_DEFAULTS* ports, uint16_t n,
                      uint16_t* w) {
    memset(w, 0, 324 * sizeof *w);
    if (file >= 83 && file < 83 + n) {
        uint16_t i = (uint16_t)(file - 83);
        w[0] = ports[i].protocol;
        w[1] = i;
        w[2] = 1000;
        qbp_put32(w, 4, ports[i].baud);
        for (int k = 0; k < 15; ++k) qbp_put32(w, 6 + 2 * k, ports[i].items[k]);
        return 36;
    }
    switch (file) {
        case 77:
            w[2] = (uint16_t)r.hwWord1; w[3] = (uint16_t)r.hwWord2; w[4] = (uint16_t)r.hwWord3;
            w[5] = (uint16_t)r.tcxoPpb; w[6] = (uint16_t)r.tcxoAgingPpb; w[7] = (uint16_t)r.rtcUncertainty;
            return 8;
        case 4:
            w[0] = (uint16_t)r.tzHours; w[1] = (uint16_t)r.tzMinutes;
            return 2;
        case 2:
            for (int m = 0; m < 2; ++m) {
                static const int16_t dyn[8] = {50, 100, 10, 5, 100, 10, (int16_t)50000, -420};
                for (int k = 0; k < 8; ++k) w[m * 10 + k] = (uint16_t)dyn[k];
                w[m * 10 + 8] = (uint16_t)(m == 0 ? r.minCn0Ped : r.minCn0);
            }
            return 20;
        case 72: return 8;
        case 75:
            w[0] = (uint16_t)r.datumDx; w[1] = (uint16_t)r.datumDy; w[2] = (uint16_t)r.datumDz;
            put_dbl(w + 4, r.datumA);
            put_dbl(w + 7, r.datumF);
            qbp_put_bytes(w, 20, r.datumCode, 8);
            w[18] = (uint16_t)r.datumNumber;
            return 20;
        case 92:
            w[0] = (uint16_t)r.ivnControlFlags;
            qbp_put32(w, 2, r.ivnSleepTime);
            w[4] = (uint16_t)r.ivnFixTime; w[5] = (uint16_t)r.ivnWaitTime;
            return 6;
        case 93:
            w[0] = (uint16_t)r.rtcCalibrationEnable; w[1] = (uint16_t)r.rtcCalibrationInterval;
            return 2;
        case 73: {
            const int16_t algo[12] = {r.navMode, r.allow2DStart, r.altitudeAiding, r.timeoutTo2DStart,
                                      r.timeoutTo2DReacq, r.minSoftElevation, r.minHardElevation, r.antennaDelay,
                                      r.algorithmNoKey, r.trackerDutyCycling, r.searchEngineDutyCycling,
                                      r.lnaConfig};
            for (int k = 0; k < 12; ++k) w[k] = (uint16_t)algo[k];
            w[12] = (uint16_t)r.sbasPed; w[13] = (uint16_t)r.prefilterPed; w[14] = (uint16_t)r.raimModePed;
            w[15] = (uint16_t)r.postFilterPed;
            w[16] = (uint16_t)r.sbas; w[17] = (uint16_t)r.prefilter; w[18] = (uint16_t)r.raimMode;
            w[19] = (uint16_t)r.postFilter;
            return 20;
        }
        case 78:
            put_dbl(w + 0, r.pinPosThresholdPed);
            put_dbl(w + 3, r.pinVelThresholdPed);
            w[6] = (uint16_t)r.pinPosTimeoutPed; w[7] = (uint16_t)r.pinDeepDelayPed;
            put_dbl(w + 8, r.pinPosThreshold);
            put_dbl(w + 11, r.pinVelThreshold);
            w[14] = (uint16_t)r.pinPosTimeout; w[15] = (uint16_t)r.pinDeepDelay;
            return 16;
        case 82:
            for (int k = 0; k < 118; ++k) w[k] = 0x2222;
            return 118;
        case 5:
            qbp_put32(w, 0, 0);
            qbp_put32(w, 2, 0xFFFFFFFFu);
            return 4;
        case 90:
            w[0] = 1552;
            w[1] = 0;
            qbp_put32(w, 2, 338400);
            for (int p = 0; p < 32; ++p) {
                uint16_t* e = w + 4 + p * 10;
                e[0] = kSvCodes[p].code;
                e[1] = kSvCodes[p].week;
                qbp_put32(e, 2, kSvCodes[p].time);
                put_dbl(e + 4, kSvCodes[p].first);
                put_dbl(e + 7, kSvCodes[p].second);
            }
            return 324;
        case 91:
            w[0] = 1544;
            qbp_put32(w, 2, 380000);
            qbp_put32(w, 4, 0);
            return 6;
        default: return 0;
    }
}

const char* section_name(uint16_t section) {
    switch (section) {
        case 0: return "port";
        case 1: return "dynamics";
        case 3: return "time zone";
        case 4: return "integrity";
        case 11: return "algorithm";
        case 13: return "datum";
        case 17: return "position pinning";
        case 18: return "hardware";
        case 28: return "interval navigation";
        default: return "configuration";
    }
}

}  // namespace

void SAPP_InitializeFsh(void) {
    SAPP_FACTORY_DEFAULTS r;
    SAPP_COM_DEFAULTS ports[SAPP_MAX_PORTS];
    uint16_t n = factory_records(&r, ports, true);
    int failed = 0;
    uint16_t w[324];
    for (uint16_t file : kFactoryFiles) {
        uint16_t words = factory_file(file, r, ports, n, w);
        if (words && SAPP_writeInitFile(w, words, file) != 0) failed = 1;
    }
    // The marker tells the next start that the defaults are complete.
    if (!failed) {
        uint16_t marker = 0xFFFF;
        SAPP_writeInitFile(&marker, 1, SAPP_FILE_MARKER);
    }
}

int SAPP_repairSection(uint16_t section, uint16_t sub) {
    SAPP_SUBS_DATA& d = SAPPSubsData;
    // Section 16 reads the datum cache by its number, which a datum given by
    // its parameters has not: never a reason to replace it.
    if (section == 16) return 0;
    uint16_t* m = SAPP_cacheGetBuffer(section, sub);
    if (!m || SAPP_CheckSection(m, section, 1) == 0) return 0;
    uint16_t file = SAPP_convSectToFile(section, sub);
    SAPP_FACTORY_DEFAULTS r;
    SAPP_COM_DEFAULTS ports[SAPP_MAX_PORTS];
    uint16_t n = factory_records(&r, ports, false);
    uint16_t w[324];
    uint16_t words = factory_file(file, r, ports, n, w);
    if (!words) return 0;
    uint16_t offs[2], lens[2];
    if (!SAPP_convFileToParts(file, d.configMode, offs, lens)) {
        offs[0] = 0;
        lens[0] = words;
        offs[1] = lens[1] = 0;
    }
    // The cache first: navigation gets the factory values even when the
    // flash cannot take them. Of a section in two parts (the one kept for
    // both modes, the present mode's), one part alone when that is enough.
    uint16_t room = (uint16_t)(m[2] - 3);
    uint16_t kept[64];
    size_t keptBytes = (size_t)(room + 6 < 64 ? room + 6 : 64) * 2;
    memcpy(kept, m, keptBytes);
    auto take = [&](int i) {
        uint16_t at = i == 0 ? 0 : lens[0];
        if (at >= room) return;
        uint16_t k = lens[i] < room - at ? lens[i] : (uint16_t)(room - at);
        memcpy(m + 6 + at, w + offs[i], (size_t)k * 2);
    };
    int parts = 3;  // bit i: part i taken
    if (lens[0] && lens[1]) {
        for (int only = 0; only < 2 && parts == 3; ++only) {
            take(only);
            if (SAPP_CheckSection(m, section, 1) == 0) parts = 1 << only;
            else memcpy(m, kept, keptBytes);
        }
    }
    if (parts == 3) {
        take(0);
        take(1);
    }
    int16_t step = 0, code = 0;
    for (int i = 0; i < 2 && !step; ++i)
        if (lens[i] && (parts & (1 << i))) step = SAPP_FshWrite(file, offs[i], (int16_t)lens[i], w + offs[i], &code);
    if (section == 13) SAPP_updateDatum(m);
    d.flags |= SAPP_F_DIRTY;
    const char* name = section_name(section);
    if (step)
        KSF_LogMsgF("WARNING: stored %s settings (section %u, file %u) fail their check: factory values used, "
                    "not stored (step %d, code %d)\n", name, section, file, step, code);
    else
        KSF_LogMsgF("WARNING: stored %s settings (section %u, file %u) fail their check: factory values used "
                    "and stored\n", name, section, file);
    return 1;
}

void SAPP_repairCache(void) {
    SAPP_SUBS_DATA& d = SAPPSubsData;
    // The algorithm section first: its navigation mode chooses the parts
    // of the sections kept per mode.
    if (SAPP_repairSection(11, 0) && (d.cache.algorithm[6] ? 1 : 0) != d.configMode) {
        d.configMode = d.cache.algorithm[6] ? 1 : 0;
        SAPP_readCacheItemMode(d.configMode, 2, d.cache.dynamics);
        SAPP_readCacheItemMode(d.configMode, 78, d.cache.pospinning);
        SAPP_readCacheItemMode(d.configMode, 73, d.cache.algorithm);
    }
    static const uint16_t kChecked[] = {11, 1, 3, 13, 17, 18, 28};
    for (uint16_t p = 1; p <= SAPP_hostedPorts(); ++p) SAPP_repairSection(0, p);
    for (uint16_t s : kChecked) SAPP_repairSection(s, 0);
}
