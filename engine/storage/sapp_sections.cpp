// Configuration sections: files, echo ids, file parts, the section cache with
// the composed version section, the datum database and the value checks.
#include <cstring>
#include <initializer_list>

#include "fsh.h"
#include "krn_trace.h"
#include "qposlib.h"
#include "sapp.h"
#include "sapp_internal.h"

namespace {

// Maps configuration sections to files, message ids and mode-dependent file parts, and keeps the
// sections as ready-made messages in SAPPSubsData.cache. SAPP_configCacheInit fills the cache from
// flash and composes the version section; SAPP_configCacheInitMode later reloads only the parts
// that depend on the mode. Stores go through SAPP_cacheStore, which completes a datum from the
// table when it is given by number. SAPP_CheckSection judges a message's values without changing
// it, and callers run it before they store or serve a section.
struct Ellipsoid {
    char letter;
    double a;
    double invF;
};
// Looked up by letter, so the order is free but the letters must be unique. An invF of 0 stands
// for no flattening, as in row v.
const Ellipsoid kEllipsoids[] = {
    {'a', 6378137, 298.257223563},
    {'b', 6378249.145, 293.465},
    {'c', 6378245, 298.3},
    {'d', 6378388, 297},
    {'e', 6378206.4, 294.9786982},
    {'f', 6378160, 298.25},
    {'g', 6377397.155, 299.1528128},
    {'h', 6377483.865, 299.1528128},
    {'i', 6377276.345, 300.8017},
    {'j', 6377301.243, 300.8017},
    {'k', 6377309.613, 300.8017},
    {'l', 6378160, 298.247},
    {'m', 6377340.189, 299.3249646},
    {'n', 6377304.063, 300.8017},
    {'o', 6378137, 298.257222101},
    {'p', 6378200, 298.3},
    {'q', 6377563.396, 299.3249646},
    {'r', 6378155, 298.3},
    {'s', 6377298.556, 300.8017},
    {'t', 6378270, 297},
    {'u', 6378135, 298.26},
    {'v', 0, 0.0},
};

// One datum: its code, the letter of its ellipsoid and three shifts. The row's position plus one
// is the datum number.
struct DatumRow {
    const char* code;
    char letter;
    int16_t dx, dy, dz;
};
// Stored messages refer to rows by number, WGS84 being 1 and ADI-M 2, so inserting or moving a row
// changes the meaning of saved configurations. The count must match the rows: missing ones would
// have a null code, which build_datums would copy from.
const DatumRow kDatums[SAPP_DATUM_COUNT] = {
    {"WGS84", 'a', 0, 0, 0},
    {"ADI-M", 'b', -166, -15, 204},
    {"ADI-E", 'b', -118, -14, 218},
    {"ADI-F", 'b', -134, -2, 210},
    {"ADI-A", 'b', -165, -11, 206},
    {"ADI-C", 'b', -123, -20, 220},
    {"ADI-D", 'b', -128, -18, 224},
    {"ADI-B", 'b', -161, -14, 205},
    {"AFG", 'c', -43, -163, 45},
    {"AIN-A", 'd', -150, -250, -1},
    {"AIN-B", 'd', -143, -236, 7},
    {"AMA", 'e', -115, 118, 426},
    {"ANO", 'f', -491, -22, 435},
    {"AIA", 'b', -270, 13, 62},
    {"ARF-A", 'b', -138, -105, -289},
    {"ARF-H", 'b', -153, -5, -292},
    {"ARF-B", 'b', -125, -108, -295},
    {"ARF-C", 'b', -161, -73, -317},
    {"ARF-M", 'b', -143, -90, -294},
    {"ARF-D", 'b', -134, -105, -295},
    {"ARF-E", 'b', -169, -19, -278},
    {"ARF-F", 'b', -147, -74, -283},
    {"ARF-G", 'b', -142, -96, -293},
    {"ARS-M", 'b', -160, -6, -302},
    {"ARS-A", 'b', -157, -2, -299},
    {"ARS-B", 'b', -175, -23, -303},
    {"ASC", 'd', -205, 107, 53},
    {"ATF", 'd', 145, 75, -272},
    {"SHB", 'd', -320, 550, -494},
    {"TRN", 'd', 114, -116, -333},
    {"ASQ", 'd', 124, -234, -25},
    {"AUA", 'f', -133, -48, 148},
    {"AUG", 'f', -134, -48, 149},
    {"PHA", 'b', -79, -129, 145},
    {"IBE", 'd', -127, -769, 472},
    {"BER", 'e', -73, 213, 296},
    {"BID", 'd', -173, 253, 27},
    {"BOO", 'd', 307, 304, -318},
    {"BUR", 'g', -384, 664, -48},
    {"CAZ", 'd', -104, -129, 239},
    {"CAI", 'd', -148, 136, 90},
    {"CAO", 'd', 298, -304, -375},
    {"CAP", 'b', -136, -108, -292},
    {"CAC", 'e', -2, 151, 181},
    {"CGE", 'b', -263, 6, 431},
    {"CHI", 'd', 175, -38, 113},
    {"CHU", 'd', -134, 229, -29},
    {"COA", 'd', -206, 172, -6},
    {"DAL", 'b', -83, 37, 124},
    {"DID", 'b', 260, 12, -147},
    {"BAT", 'g', -377, 681, -50},
    {"GIZ", 'd', 230, -199, -752},
    {"EAS", 'd', 211, 147, 111},
    {"EST", 'g', 374, 150, 588},
    {"EUR-E", 'd', -104, -101, -140},
    {"EUR-F", 'd', -130, -117, -151},
    {"EUR-G", 'd', -86, -96, -120},
    {"EUR-K", 'd', -86, -96, -120},
    {"EUR-C", 'd', -87, -95, -120},
    {"EUR-B", 'd', -84, -95, -130},
    {"EUR-H", 'd', -117, -132, -164},
    {"EUR-I", 'd', -97, -103, -120},
    {"EUR-J", 'd', -97, -88, -135},
    {"EUR-L", 'd', -107, -88, -149},
    {"EUR-M", 'd', -87, -98, -121},
    {"EUR-A", 'd', -87, -96, -120},
    {"EUR-S", 'd', -103, -106, -141},
    {"EUR-D", 'd', -84, -107, -120},
    {"EUR-T", 'd', -112, -77, -145},
    {"EUS", 'd', -86, -98, -119},
    {"FOT", 'b', -7, 215, 225},
    {"GAA", 'd', -133, -321, 50},
    {"GEO", 'd', 84, -22, 209},
    {"GRA", 'd', -104, 167, -38},
    {"GUA", 'e', -100, -248, 259},
    {"GSE", 'g', -403, 684, 41},
    {"DOB", 'd', 252, -209, -751},
    {"HEN", 'd', -333, -222, 114},
    {"HER", 'h', 653, -212, 449},
    {"HJO", 'd', -73, 46, -86},
    {"HKD", 'd', -156, -271, -189},
    {"HTN", 'd', -637, -549, -203},
    {"IND-B", 'i', 282, 726, 254},
    {"IND-I", 'j', 295, 736, 257},
    {"IND-P", 'k', 283, 682, 231},
    {"INF-A", 'i', 217, 823, 299},
    {"ING-B", 'i', 182, 915, 344},
    {"ING-A", 'i', 198, 881, 317},
    {"INH-A1", 'i', 210, 814, 289},
    {"IDN", 'l', -24, -15, 5},
    {"IRL", 'm', 506, -122, 611},
    {"ISG", 'd', -794, 119, -298},
    {"IST", 'd', 208, -435, -229},
    {"JOH", 'd', 189, -79, -202},
    {"KAN", 'i', -97, 787, 86},
    {"KEG", 'd', 145, -187, 103},
    {"KEA", 'n', -11, 851, 5},
    {"KUS", 'd', 647, 1777, -1124},
    {"KGS", 'o', 0, 0, 0},
    {"LCF", 'e', 42, 124, 147},
    {"LEH", 'b', -130, 29, 364},
    {"LIB", 'b', -90, 40, 88},
    {"LUZ-A", 'e', -133, -77, -51},
    {"LUZ-B", 'e', -133, -79, -72},
    {"MPO", 'b', -74, -130, 42},
    {"MIK", 'b', 41, -220, -134},
    {"MAS", 'g', 639, 405, 60},
    {"MER", 'b', 31, 146, 47},
    {"MID", 'd', 912, -58, 1227},
    {"MIN-A", 'b', -81, -84, 115},
    {"MIN-B", 'b', -92, -93, 122},
    {"ASM", 'b', 174, 359, 365},
    {"NAH-A", 'b', -247, -148, 369},
    {"NAH-C", 'b', -243, -192, 477},
    {"NAH-B", 'b', -249, -156, 381},
    {"NAP", 'd', -10, 375, 165},
    {"NAS-D", 'e', -5, 135, 172},
    {"NAS-V", 'e', -2, 152, 149},
    {"NAS-W", 'e', 2, 204, 105},
    {"NAS-Q", 'e', -4, 154, 178},
    {"NAS-R", 'e', 1, 140, 165},
    {"NAS-F", 'e', -7, 162, 188},
    {"NAS-H", 'e', -9, 157, 184},
    {"NAS-G", 'e', -22, 160, 190},
    {"NAS-I", 'e', 4, 159, 188},
    {"NAS-J", 'e', -7, 139, 181},
    {"NAS-O", 'e', 0, 125, 201},
    {"NAS-T", 'e', -9, 152, 178},
    {"NAS-U", 'e', 11, 114, 195},
    {"NAS-P", 'e', -3, 142, 183},
    {"NAS-N", 'e', 0, 125, 194},
    {"NAS-E", 'e', -10, 158, 187},
    {"NAS-C", 'e', -8, 160, 176},
    {"NAS-A", 'e', -9, 161, 179},
    {"NAS-B", 'e', -8, 159, 175},
    {"NAS-L", 'e', -12, 130, 190},
    {"NAR-A", 'o', 0, 0, 0},
    {"NAR-E", 'o', -2, 0, 4},
    {"NAR-B", 'o', 0, 0, 0},
    {"NAR-C", 'o', 0, 0, 0},
    {"NAR-H", 'o', 1, 1, -1},
    {"NAR-D", 'o', 0, 0, 0},
    {"NSD", 'b', -186, -93, 310},
    {"FLO", 'd', -425, -169, 81},
    {"OEG", 'p', -130, 110, -13},
    {"OHA-A", 'e', 89, -279, -183},
    {"OHA-B", 'e', 45, -290, -172},
    {"OHA-C", 'e', 65, -290, -190},
    {"OHA-M", 'e', 61, -285, -181},
    {"OHA-D", 'e', 58, -283, -182},
    {"FAH", 'b', -346, -1, 224},
    {"OGB-A", 'q', 371, -112, 434},
    {"OGB-B", 'q', 371, -111, 434},
    {"OGB-M", 'q', 375, -111, 431},
    {"OGB-C", 'q', 384, -111, 425},
    {"OGB-D", 'q', 370, -108, 434},
    {"PLN", 'd', -307, -92, 127},
    {"PIT", 'd', 185, 165, 42},
    {"PTB", 'b', -106, -129, 165},
    {"PTN", 'b', -148, 51, -291},
    {"POS", 'd', -499, -249, 314},
    {"PRP-A", 'd', -270, 188, -388},
    {"PRP-B", 'd', -270, 183, -390},
    {"PRP-C", 'd', -305, 243, -442},
    {"PRP-D", 'd', -282, 169, -371},
    {"PRP-E", 'd', -278, 171, -367},
    {"PRP-F", 'd', -298, 159, -369},
    {"PRP-M", 'd', -288, 175, -376},
    {"PRP-G", 'd', -279, 175, -379},
    {"PRP-H", 'd', -295, 173, -371},
    {"HIT", 'd', 16, 196, 93},
    {"PUR", 'e', 11, 72, -101},
    {"PUK", 'c', 28, -130, -95},
    {"QAT", 'd', -128, -283, 22},
    {"QUO", 'd', 164, 138, -189},
    {"REU", 'd', 94, -948, -1262},
    {"EUR-I", 'd', -225, -65, 9},
    {"SPK-A", 'c', 28, -121, -77},
    {"SPK-B", 'c', 23, -124, -82},
    {"SPK-C", 'c', 26, -121, -78},
    {"SPK-D", 'c', 24, -124, -82},
    {"SPK-E", 'c', 15, -130, -84},
    {"SPK-F", 'c', 24, -130, -92},
    {"SPK-G", 'c', 28, -121, -77},
    {"CCD", 'g', 589, 76, 480},
    {"SAE", 'd', 170, 42, 84},
    {"SAO", 'd', -203, 141, 53},
    {"SAP", 'd', -355, 21, 72},
    {"SCK", 'h', 616, 97, -251},
    {"SGM", 'd', -289, -124, 60},
    {"SRL", 'b', -88, 4, 101},
    {"SAN-A", 'f', -62, -1, -37},
    {"SAN-B", 'f', -61, 2, -48},
    {"SAN-C", 'f', -60, -2, -41},
    {"SAN-D", 'f', -75, -1, -44},
    {"SAN-E", 'f', -44, 6, -36},
    {"SAN-F", 'f', -48, 3, -44},
    {"SAN-J", 'f', -47, 26, -42},
    {"SAN-G", 'f', -53, 3, -47},
    {"SAN-M", 'f', -57, 1, -41},
    {"SAN-H", 'f', -61, 2, -33},
    {"SAN-I", 'f', -58, 0, -44},
    {"SAN-K", 'f', -45, 12, -33},
    {"SAN-L", 'f', -45, 8, -33},
    {"SOA", 'r', 7, -10, -26},
    {"TAN", 'd', -189, -242, -91},
    {"TIL", 's', -679, 669, -48},
    {"TOY-A", 'g', -148, 507, 685},
    {"TOY-M", 'g', -148, 507, 685},
    {"TOY-C", 'g', -158, 507, 676},
    {"TOY-B", 'g', -147, 506, 687},
    {"TDC", 'd', -632, 438, -609},
    {"MVS", 'b', 51, 391, -36},
    {"VOR", 'b', -123, -206, 219},
    {"WAK", 'd', 276, -57, 149},
    {"ENW", 't', 102, 52, -38},
    {"WGS72", 'u', 0, 0, 0},
    {"YAC", 'd', -155, 171, 37},
    {"ZAN", 'd', -265, 120, -358},
    {"INVALID", 'v', 0, 0, 0},
    {"KKJ", 'd', -78, -231, -97},
};

// Expanded form of kDatums, filled on the first lookup.
SAPP_DATUM g_datums[SAPP_DATUM_COUNT];
bool g_datumsReady = false;

// Joins each row with its ellipsoid. The ready flag is set last, and later calls return at once.
void build_datums() {
    if (g_datumsReady) return;
    for (int i = 0; i < SAPP_DATUM_COUNT; ++i) {
        const DatumRow& r = kDatums[i];
        SAPP_DATUM& d = g_datums[i];
        memset(&d, 0, sizeof d);
        d.dx = r.dx;
        d.dy = r.dy;
        d.dz = r.dz;
        for (const Ellipsoid& e : kEllipsoids) {
            if (e.letter != r.letter) continue;
            d.a = e.a;
            // The table holds the inverse, so 297 becomes 1 / 297 = 0.003367. The test avoids
            // dividing by the 0 in row v.
            d.f = e.invF != 0.0 ? 1.0 / e.invF : 0.0;
        }
        // strncpy pads a short code with zeros but adds no terminator to one that fills the field,
        // so the code has to be handled by length, as SAPP_updateDatum does.
        strncpy(d.code, r.code, sizeof d.code);
    }
    g_datumsReady = true;
}

// Version record: identification word, the engine's version text, word 41.
const uint32_t kVersionId = 0x00010000u;
const char kVersionText[] = "GVR 1.0";

// Word 2 does not count the first three words, hence the 3. Data starts at word 6, so a message
// has word 2 minus 3 data words.
uint16_t msg_words(const uint16_t* m) { return (uint16_t)(m[2] + 3); }

}  // namespace

// Numbers start at 1. Returns null for 0 and for numbers past the table, which callers use to
// recognise a datum given by its own parameters.
const SAPP_DATUM* SAPP_datum(uint16_t number) {
    if (number < 1 || number > SAPP_DATUM_COUNT) return nullptr;
    build_datums();
    return &g_datums[number - 1];
}

// The limit keeps port numbers within the range that SAPP_convSectToFile accepts, whatever count
// the user code reports.
uint16_t SAPP_hostedPorts(void) {
    uint16_t n = USER_getComSubsHostedPortsNum();
    return n > SAPP_MAX_PORTS ? (uint16_t)SAPP_MAX_PORTS : n;
}

// ------------------------------------------------------------ conversions

uint16_t SAPP_convSectToFile(uint16_t section, uint16_t sub) {
    // Gives SAPP_FILE_NONE for an unknown section or a sub index out of range, which makes the
    // request handlers drop the item.
    switch (section) {
        case 0:
            // Ports count from 1, so sub 0 is treated as a caller's mistake and reported, unlike a
            // port number that is too high.
            if (sub == 0) {
                QPOS_AssertHandler(190, "SAPP_conversions", 16);
                return SAPP_FILE_NONE;
            }
            return sub <= SAPP_MAX_PORTS ? (uint16_t)(82 + sub) : (uint16_t)SAPP_FILE_NONE;
        case 1: return 2;
        case 3: return 4;
        case 4: return 82;
        case 5:
            // Sub 127 addresses all 32 files at once. A single one maps to 5 + sub, so 1-32 give
            // files 6-37; section 6 follows the same scheme with files 38-69.
            if (sub == 127) return SAPP_FILE_ALL_EPH;
            return (sub >= 1 && sub <= 32) ? (uint16_t)(5 + sub) : (uint16_t)SAPP_FILE_NONE;
        case 6:
            if (sub == 127) return SAPP_FILE_ALL_ALM;
            return (sub >= 1 && sub <= 32) ? (uint16_t)(37 + sub) : (uint16_t)SAPP_FILE_NONE;
        case 7: return SAPP_FILE_FORCE_LGF;
        case 8: return 71;
        case 9: return SAPP_FILE_VERSION;
        case 10: return 72;
        case 11: return 73;
        case 13: return 75;
        case 14: return 81;
        case 15: return SAPP_FILE_HWDATA;
        // Same file as section 13, since section 16 is only another way to set the datum.
        case 16: return 75;
        case 17: return 78;
        case 18: return 77;
        case 19: return 79;
        case 20: return 74;
        case 21: return 76;
        case 22: return 5033;
        case 23:
        case 24:
            // Sections 23 and 24 share the files 1001-1033, and sub 34 selects one separate file.
            if (sub == 34) return SAPP_FILE_ESP_AGE;
            return (sub >= 1 && sub <= 33) ? (uint16_t)(1000 + sub) : (uint16_t)SAPP_FILE_NONE;
        case 25: return 90;
        case 26: return 91;
        case 27: return 5;
        case 28: return 92;
        case 29: return 93;
        default: return SAPP_FILE_NONE;
    }
}

uint16_t SAPP_convFileToSect(uint16_t file, uint16_t* sub) {
    // 1024 means that the file has no section; such a number has no cache buffer and no message
    // id. Where two sections share a file one of them is chosen: file 75 gives 13, not 16, and
    // files 1001-1033 give 24, not 23.
    uint16_t s = 0, section = 1024;
    if (file == 2) section = 1;
    else if (file == 4) section = 3;
    else if (file == 5) section = 27;
    else if (file >= 6 && file <= 37) { section = 5; s = (uint16_t)(file - 5); }
    else if (file >= 38 && file <= 69) { section = 6; s = (uint16_t)(file - 37); }
    else if (file == 71) section = 8;
    else if (file == 72) section = 10;
    else if (file == 73) section = 11;
    else if (file == 74) section = 20;
    else if (file == 75) section = 13;
    else if (file == 76) section = 21;
    else if (file == 77) section = 18;
    else if (file == 78) section = 17;
    else if (file == 79) section = 19;
    else if (file == 81) section = 14;
    else if (file == 82) section = 4;
    else if (file >= 83 && file <= 89) { section = 0; s = (uint16_t)(file - 82); }
    else if (file == 90) section = 25;
    else if (file == 91) section = 26;
    else if (file == 92) section = 28;
    else if (file == 93) section = 29;
    else if (file >= 1001 && file <= 1033) { section = 24; s = (uint16_t)(file - 1000); }
    else if (file == SAPP_FILE_VERSION) section = 9;
    // sub is optional, and is 0 for files that belong to a section without sub index.
    if (sub) *sub = s;
    return section;
}

uint16_t SAPP_convSectToQbp(uint16_t section) {
    // Indexed by section number, so a new section must go in at its own position. A 0 means that
    // the section has no message id of its own, as with 2, 12, 15 and 22-24.
    static const uint16_t ids[30] = {
        QBPMSG_CFG_OUTPUT, QBPMSG_CFG_DYNAMICS, 0, QBPMSG_CFG_USER, QBPMSG_SDB_INTEGRITY_CONFIG,
        QBPMSG_SDB_EPHEMERIS_DATA, QBPMSG_SDB_ALMANAC_DATA, QBPMSG_CFG_FORCE_LGF, QBPMSG_CFG_LGF,
        QBPMSG_CFG_VERSION, QBPMSG_CFG_CONTROL, QBPMSG_CFG_ALGORITHM, 0, QBPMSG_CFG_DATUM,
        QBPMSG_CFG_SBAS_SCORING, 0, QBPMSG_CFG_DATUM, QBPMSG_CFG_POSPINNING, QBPMSG_CFG_HW,
        QBPMSG_SDB_RTM_DATA, QBPMSG_SDB_UTC_DATA, QBPMSG_SDB_IONO_DATA, 0, 0, 0,
        QBPMSG_SDB_SVCODE_DATA, QBPMSG_SDB_SVSUSPECT_DATA, QBPMSG_CFG_EEFS, QBPMSG_CFG_INTERVAL_TRACKING,
        QBPMSG_CFG_RTC_CALIBRATION,
    };
    return section < 30 ? ids[section] : 0;
}

int SAPP_convFileToParts(uint16_t file, uint16_t mode, uint16_t offsets[2], uint16_t lengths[2]) {
    // Part 0 is shared by both modes and part 1 is the slot of the given mode. Returns 0 for files
    // without slots, with all four values cleared.
    offsets[0] = offsets[1] = lengths[0] = lengths[1] = 0;
    mode = mode ? 1 : 0;
    switch (file) {
        case 2: offsets[1] = (uint16_t)(mode * 10); lengths[1] = 10; return 1;
        // Mode 0 uses words 0-11 and 12-15, mode 1 uses words 0-11 and 16-19. In the message the
        // two parts always follow each other without a gap.
        case 73: lengths[0] = 12; offsets[1] = (uint16_t)(12 + mode * 4); lengths[1] = 4; return 1;
        case 78: offsets[1] = (uint16_t)(mode * 8); lengths[1] = 8; return 1;
        default: return 0;
    }
}

// ------------------------------------------------------------ cache

uint16_t* SAPP_cacheGetBuffer(uint16_t section, uint16_t sub) {
    // Returns the live buffer, not a copy. Null means that the section is not cached, and the
    // request handlers choose between cache and flash by it.
    SAPP_CACHE& c = SAPPSubsData.cache;
    switch (section) {
        case 0: return (sub >= 1 && sub <= SAPP_hostedPorts()) ? c.output[sub - 1] : nullptr;
        case 1: return c.dynamics;
        case 3: return c.user;
        case 9: return c.version;
        case 10: return c.control;
        case 11: return c.algorithm;
        // Both datum sections use one buffer, so a write to either replaces the other.
        case 13:
        case 16: return c.datum;
        case 17: return c.pospinning;
        case 18: return c.hw;
        case 28: return c.interval;
        case 29: return c.rtc;
        default: return nullptr;
    }
}

// Word 51 is the eighth hardware word, as those start at word 44. While it is 0 the version
// section is not sent.
int SAPP_versionValid(void) { return SAPPSubsData.cache.version[51] != 0; }

// Copies the whole message with its header, which replaces the header set by the allocation. Null
// if the section is not cached or memory runs out.
uint16_t* SAPP_cacheGetCopiedBuffer(uint16_t section, uint16_t sub) {
    uint16_t* src = SAPP_cacheGetBuffer(section, sub);
    if (!src) return nullptr;
    uint16_t* dst = SAPP_mallocQbp((uint16_t)(src[2] - 3), 0, section, 0, 0);
    if (!dst) return nullptr;
    memcpy(dst, src, (size_t)msg_words(src) * 2);
    return dst;
}

uint16_t* SAPP_cacheStore(uint16_t* message, uint16_t section, uint16_t sub) {
    uint16_t* buf = SAPP_cacheGetBuffer(section, sub);
    // A section without a buffer gets its own message back, so the caller can use the result the
    // same way in both cases.
    if (!buf) return message;
    if (buf != message) {
        // Only data words are copied and the cached header stays. The smaller length decides: 13
        // against 11 in word 2 gives 11 - 3 = 8 words, so a long message cannot overrun the buffer
        // and a short one leaves the tail as it was.
        uint16_t n = message[2] < buf[2] ? message[2] : buf[2];
        if (n > 3) memmove(buf + 6, message + 6, (size_t)(n - 3) * 2);
    }
    // Fills in shifts, ellipsoid and code from the number in word 24. With number 0 the parameters
    // just copied remain.
    if (section == 13 || section == 16) SAPP_updateDatum(buf);
    return buf;
}

// Sends the cache buffer itself, after changing its id, flags and sender in place. Sections
// without a buffer are ignored.
void SAPP_cacheSend(uint16_t section, uint16_t sub, uint16_t flags) {
    uint16_t* m = SAPP_cacheGetBuffer(section, sub);
    if (!m) return;
    if (section == 9 && !SAPP_versionValid()) return;
    uint16_t id;
    // These bits match R_ACK and D_NO_ECHO of the request flags. The acknowledgement is tested
    // first, so it still goes out when both are set.
    if (flags & 0x0100) id = QBPMSG_DATA_CFG_RESPONSE;
    else if (flags & 0x1000) return;
    else id = SAPP_convSectToQbp(section);
    m[0] = id;
    m[4] = (uint16_t)(flags & 0xFF00);
    m[1] = (uint16_t)((m[1] & ~QBP_FLAG_SENDER_MASK) | SAPP_PORT);
    sapp_send(m);
}

// These three sections belong to files 2, 78 and 73, the ones with a slot for each mode.
void SAPP_cacheSendMode(void) {
    SAPP_cacheSend(1, 0, 0);
    SAPP_cacheSend(17, 0, 0);
    SAPP_cacheSend(11, 0, 0);
}

// Puts the 20 hardware words into words 44-63 of the version message and returns 1 if one of them
// differed, so the caller can skip a needless flash write.
int SAPP_cacheUpdateHW(const uint16_t data[20]) {
    uint16_t* v = SAPPSubsData.cache.version;
    int changed = 0;
    for (int i = 0; i < 20; ++i) {
        if (v[44 + i] != data[i]) {
            v[44 + i] = data[i];
            changed = 1;
        }
    }
    v[42] = 1;
    return changed;
}

void SAPP_readCacheItemParts(uint16_t mode, uint16_t file, uint16_t* destination, const uint16_t offsets[2],
                             const uint16_t lengths[2]) {
    (void)mode;
    FSH_FILE_HANDLE* h = nullptr;
    // If the file cannot be opened the destination keeps its previous contents.
    if (FSH_Open(0, (int16_t)file, FSH_MODE_R, &h) != 0) return;
    SAPPSubsData.file = h;
    uint16_t* p = destination;
    for (int i = 0; i < 2; ++i) {
        if (!lengths[i]) continue;
        // Leaves the loop instead of the function, so that the file is still closed and the shared
        // handle cleared.
        if (FSH_Seek(0, h, offsets[i], 1) != 0) break;
        FSH_Read(0, p, (int16_t)lengths[i], h);
        // Parts that lie apart in the file end up next to each other in the message.
        p += lengths[i];
    }
    FSH_Close(0, h);
    SAPPSubsData.file = nullptr;
}

namespace {

// Fills bytes 16..77 of the version message from the user version text.
void merge_user_version(uint16_t* m) {
    // Copies the text up to the first blank, tab or line end into bytes that are still 0. A byte
    // already in use is stepped over without losing a character of the text, so the user text
    // fills in around what is there.
    const char* t = User_VersionString;
    if (!t) return;
    for (size_t pos = 16; pos < 78 && *t; ++pos) {
        if (*t == '\t' || *t == '\n' || *t == '\r' || *t == ' ') break;
        if (qbp_get_byte(m, pos) != 0) continue;
        qbp_put_byte(m, pos, (uint8_t)*t++);
    }
}

void compose_version(uint16_t* m) {
    qbp_put32(m, 6, kVersionId);
    qbp_put_text(m, 8, 20, kVersionText);
    m[41] = 0x0300;
    m[40] = FSH_flashType;
    // Has to come last, because it may only use the bytes that the engine's own text has left at
    // 0.
    merge_user_version(m);
}

}  // namespace

void SAPP_readCacheItem(uint16_t mode, uint16_t file, uint16_t words, uint16_t* buffer) {
    // Builds the message from scratch; words is its total size, so the data part has words - 6
    // words.
    QBP_InitQbpMsg(buffer, words, 0, SAPP_PORT);
    buffer[4] = 0;
    buffer[3] = SAPP_convFileToSect(file, nullptr);
    uint16_t offs[2], lens[2];
    if (file == SAPP_FILE_VERSION) {
        // The version is not read from a file. Only its 20 hardware words are, and they fill the
        // 64-word message exactly, from word 44 to word 63.
        compose_version(buffer);
        offs[0] = 0; lens[0] = 20; offs[1] = lens[1] = 0;
        SAPP_readCacheItemParts(mode, SAPP_FILE_HWDATA, buffer + 44, offs, lens);
        return;
    }
    // A file without mode slots is read as one piece from its start.
    if (!SAPP_convFileToParts(file, mode, offs, lens)) {
        offs[0] = 0;
        lens[0] = (uint16_t)(words - 6);
        offs[1] = lens[1] = 0;
    }
    SAPP_readCacheItemParts(mode, file, buffer + 6, offs, lens);
}

// Reloads just the slot of the given mode and leaves the header and the shared part alone. For
// file 73 these are 4 words, placed at 6 + 12 = 18.
void SAPP_readCacheItemMode(uint16_t mode, uint16_t file, uint16_t* buffer) {
    uint16_t offs[2], lens[2];
    SAPP_convFileToParts(file, mode, offs, lens);
    // The slot is passed as the first part because the destination already points past the shared
    // one.
    uint16_t o[2] = {offs[1], 0}, l[2] = {lens[1], 0};
    SAPP_readCacheItemParts(mode, file, buffer + 6 + lens[0], o, l);
}

void SAPP_configCacheInit(void) {
    SAPP_SUBS_DATA& d = SAPPSubsData;
    SAPP_CACHE& c = d.cache;
    // The mode is stored in file 73 itself. Its first word lies in the part shared by both modes,
    // so a first read with either mode finds it; the second read then fetches the right slot.
    d.configMode = 1;
    SAPP_readCacheItem(1, 73, 22, c.algorithm);
    d.configMode = c.algorithm[6] ? 1 : 0;
    SAPP_readCacheItem(d.configMode, 73, 22, c.algorithm);
    // Ports count from 0 here, and port sub index 1 is file 83 and output[0].
    for (uint16_t i = 0; i < SAPP_hostedPorts(); ++i) SAPP_readCacheItem(d.configMode, (uint16_t)(83 + i), 42, c.output[i]);
    SAPP_readCacheItem(d.configMode, 2, 16, c.dynamics);
    SAPP_readCacheItem(d.configMode, 4, 8, c.user);
    SAPP_readCacheItem(d.configMode, 72, 14, c.control);
    SAPP_readCacheItem(d.configMode, SAPP_FILE_VERSION, 64, c.version);
    SAPP_readCacheItem(d.configMode, 75, 26, c.datum);
    SAPP_readCacheItem(d.configMode, 77, 14, c.hw);
    SAPP_readCacheItem(d.configMode, 78, 14, c.pospinning);
    SAPP_readCacheItem(d.configMode, 92, 12, c.interval);
    SAPP_readCacheItem(d.configMode, 93, 8, c.rtc);
    // Runs once everything is loaded, so that sections which fail their check are dealt with
    // before anyone reads them.
    SAPP_repairCache();
}

void SAPP_configCacheInitMode(void) {
    SAPP_SUBS_DATA& d = SAPPSubsData;
    // configMode must already hold the new mode when this is called, since it selects the slots.
    SAPP_readCacheItemMode(d.configMode, 2, d.cache.dynamics);
    SAPP_readCacheItemMode(d.configMode, 78, d.cache.pospinning);
    SAPP_readCacheItemMode(d.configMode, 73, d.cache.algorithm);
    // Repairing comes before sending, so the messages carry the repaired values.
    SAPP_repairCache();
    SAPP_cacheSendMode();
}

void SAPP_updateDatum(uint16_t* m) {
    const SAPP_DATUM* d = SAPP_datum(m[24]);
    // A number without a table entry, 0 included, leaves the message as it is.
    if (!d) return;
    m[6] = (uint16_t)d->dx;
    m[7] = (uint16_t)d->dy;
    m[8] = (uint16_t)d->dz;
    // A double takes three words in a message, so the axis fills words 10-12 and the flattening
    // words 13-15. The code follows at byte 32, which is word 16.
    QPOSLIB_DBL_dbl2qbp(m + 10, d->a);
    QPOSLIB_DBL_dbl2qbp(m + 13, d->f);
    qbp_put_bytes(m, 32, d->code, 8);
}

// ------------------------------------------------------------ value checks

namespace {

bool in_set(int32_t v, std::initializer_list<int32_t> set) {
    for (int32_t x : set)
        if (x == v) return true;
    return false;
}

// Reads a word as signed: 0xFC18 is -1000, where the plain word would be 64536 and fail a range
// that includes negative values.
int32_t sw(const uint16_t* m, int k) { return (int16_t)m[k]; }

// Mode 0 is used for values about to be stored and mode 1 for stored ones about to be served,
// which may pass looser limits. Each case that reads data first makes sure that the message is
// long enough.
bool check(const uint16_t* m, uint16_t section, int16_t mode) {
    uint32_t words = msg_words(m);
    auto need = [&](uint32_t n) { return words >= n; };
    switch (section) {
        case 0: {
            if (!need(14)) return false;
            uint16_t proto = (uint16_t)(m[6] >> 8), pmode = (uint16_t)(m[6] & 0xFF);
            if (m[7] > 6 || m[8] < 1000 || m[8] > 60000) return false;
            if (!in_set(proto, {0, 1, 4, 5, 7, 8}) || !in_set(pmode, {0, 1, 4, 5, 7, 8})) return false;
            // The output mask counts only for protocol 0. For the others it is 0, which costs
            // nothing, so any baud rate is enough.
            uint16_t mask = proto == 0 ? (uint16_t)(qbp_get32(m, 12) & 0xFFFF) : 0;
            return SAPP_portCarries(qbp_get32(m, 10), mask);
        }
        case 1:
            if (!need(15)) return false;
            return m[6] >= 1 && m[6] <= 100 && m[7] >= 10 && m[7] <= 450 && m[8] >= 1 && m[8] <= 50 &&
                   m[9] >= 1 && m[9] <= 100 && m[10] >= 10 && m[10] <= 450 && m[11] >= 1 && m[11] <= 60 &&
                   m[12] <= 50000 && sw(m, 13) >= -1000 && sw(m, 13) <= 0 && m[14] <= 60;
        case 3:
            if (!need(8)) return false;
            // 999 is accepted in either word besides its normal values.
            return ((sw(m, 6) >= -11 && sw(m, 6) <= 12) || sw(m, 6) == 999) && in_set(m[7], {0, 15, 30, 45, 999});
        case 4:
            if (!need(123)) return false;
            // Each of the 117 words holds four 4-bit values, and none may exceed 4: 0x4321 passes
            // and 0x0500 does not.
            for (int k = 6; k < 123; ++k)
                for (int n = 0; n < 4; ++n)
                    if (((m[k] >> (4 * n)) & 0xF) > 4) return false;
            return true;
        case 5:
        case 6:
            if (mode == 1) return true;
            // The same sub indexes that SAPP_convSectToFile accepts: 1-32 for one file or 127 for
            // all.
            return (m[5] >= 1 && m[5] <= 32) || m[5] == 127;
        case 7: {
            if (!need(22)) return false;
            double lat = QPOSLIB_DBL_qbp2dbl(m + 6), lon = QPOSLIB_DBL_qbp2dbl(m + 9),
                   h = QPOSLIB_DBL_qbp2dbl(m + 12);
            // The last limit is the final second of a week of 604800 seconds. A value that is not
            // a number fails every comparison and so is refused.
            return lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180 && h >= -500 && h <= 50000 &&
                   sw(m, 18) >= 0 && sw(m, 18) <= 3000 && qbp_get32(m, 20) <= 604799;
        }
        // The version section can be served but not written.
        case 9: return mode == 1;
        case 11:
            if (!need(22)) return false;
            return m[6] <= 1 && m[15] <= 1 && m[16] <= 1 && m[18] <= 1 && m[19] <= 1 && m[7] <= 7 &&
                   m[8] <= 20000 && sw(m, 11) >= 0 && sw(m, 11) <= 45 && sw(m, 12) >= 0 && sw(m, 12) <= 45 &&
                   sw(m, 13) >= -500 && sw(m, 13) <= 500 && m[21] <= 31;
        case 13: {
            if (!need(25)) return false;
            double a = QPOSLIB_DBL_qbp2dbl(m + 10), f = QPOSLIB_DBL_qbp2dbl(m + 13);
            // Written as negated comparisons so that a value that is not a number is refused as
            // well.
            if (!(a >= 0) || !(f >= 0 && f <= 1)) return false;
            // A stored datum may come from the table, including the row whose axis and flattening
            // are both 0, so the narrower limits below apply only to writes.
            if (mode != 0) return true;
            // A datum given by its parameters needs an earth-sized
            // ellipsoid: semi-major axis and inverse flattening of the
            // ones in use.
            return m[24] == 0 && a >= 6.3e6 && a <= 6.4e6 && f >= 1.0 / 350 && f <= 1.0 / 250;
        }
        case 16:
            if (!need(25)) return false;
            // Only the number is checked, since SAPP_updateDatum fills in the other values from
            // it.
            return m[24] >= 1 && m[24] <= SAPP_DATUM_COUNT;
        case 17: {
            if (!need(14)) return false;
            double p = QPOSLIB_DBL_qbp2dbl(m + 6), v = QPOSLIB_DBL_qbp2dbl(m + 9);
            if (!(p >= 0) || !(v >= 0)) return false;
            // While word 12 is 0 both values must be 0 as well.
            return m[12] != 0 || (p == 0 && v == 0);
        }
        case 18:
            if (!need(13)) return false;
            return in_set(sw(m, 8), {-1, 1008, 1010, 3011, 2710}) &&
                   ((sw(m, 9) >= -1 && sw(m, 9) <= 20) || sw(m, 9) == 999) && sw(m, 10) >= 0 &&
                   sw(m, 10) <= 3 && m[11] <= 6000 && m[12] <= 3000;
        case 28:
            if (!need(11)) return false;
            return m[6] <= 1 && qbp_get32(m, 8) <= 604800 && m[10] <= 600;
        // Sections without a case pass, among them the cached sections 10 and 29.
        default: return true;
    }
}

}  // namespace

// The position is the bit number in the output mask, so the order must follow the mask.
const uint16_t SAPP_nmeaCost[SAPP_NMEA_KINDS] = {80, 51, 66, 300, 73, 42, 40, 51, 20, 73, 37, 60, 107};

// Adds the cost of each set bit: mask 5 has bits 0 and 2, which gives 80 + 66 = 146. Bits beyond
// the table are ignored.
uint32_t SAPP_nmeaMaskCost(uint16_t mask) {
    uint32_t cost = 0;
    for (int b = 0; b < SAPP_NMEA_KINDS; ++b)
        if (mask & (1u << b)) cost += SAPP_nmeaCost[b];
    return cost;
}

int SAPP_portCarries(uint32_t baud, uint16_t mask) {
    // All 13 kinds together cost 1000, so baud * 3 must reach 32000: 9600 gives 28800 and fails,
    // 19200 gives 57600 and passes. The product is formed in 64 bits because a baud rate taken
    // from a message can be any 32-bit value.
    return (uint64_t)baud * 3 >= 32ull * SAPP_nmeaMaskCost(mask);
}

// Returns 0 when the values are acceptable and -1 otherwise, also for a null message. The section
// is passed separately and not read from the message, so one message can be checked as either
// datum section.
int SAPP_CheckSection(const uint16_t* message, uint16_t section, int16_t mode) {
    if (!message) return -1;
    return check(message, section, mode) ? 0 : -1;
}
