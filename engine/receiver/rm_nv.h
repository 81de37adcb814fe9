// Last good fix: the NVRAM and flash images and the getters.
#pragma once
#include <cstdint>

#define RM_NV_NVRAM_WORDS 40
#define RM_NV_FLASH_WORDS 26
// Validity word of each image (message word).
#define RM_NV_NVRAM_VALIDITY_WORD 13
#define RM_NV_FLASH_VALIDITY_WORD 16
// Validity bit: host time taken at an engine start.
#define RM_NV_VALID_HOST_TIME 0x0020u

typedef struct RM_NV_DATA {
    uint16_t nvram[RM_NV_NVRAM_WORDS];   // message 0x0701
    uint16_t flash[RM_NV_FLASH_WORDS];   // storage request 0x020B, section 8
    uint16_t flags;
    struct {
        uint16_t week;
        uint32_t tow_ms;
        uint16_t quality;
    } nv_cache;
    struct {
        uint16_t week;
        uint32_t tow_ms;
        int32_t x, y, z;
        int16_t clock_hz;
        uint16_t quality;
    } fsh_cache;
    uint32_t selected;        // 0 none, 1 NVRAM copy, 2 flash copy
    uint16_t nv_quality;
    uint16_t fsh_quality;
    uint32_t fsh_interval_ms;
    int32_t nv_interval_ms;
} RM_NV_DATA;

extern RM_NV_DATA RM_NV_data;

// State flags.
#define RM_NV_F_STORE_REQUESTED 0x0001u
#define RM_NV_F_FORCE_STORED    0x0002u
#define RM_NV_F_NV_REQUESTED    0x0004u
#define RM_NV_F_DYNAMICS        0x0008u
#define RM_NV_F_NV_VALID        0x0010u
#define RM_NV_F_FSH_VALID       0x0020u
#define RM_NV_F_NV_LOADED       0x0040u
#define RM_NV_F_FSH_LOADED      0x0080u
#define RM_NV_F_SKIP            0x0100u
#define RM_NV_F_NV_PENDING      0x0200u
#define RM_NV_F_FSH_PENDING     0x0400u

// Validity bits of both images.
#define RM_NV_VALID_TIME  0x0001u
#define RM_NV_VALID_POS   0x0002u
#define RM_NV_VALID_CLOCK 0x0004u

// Selected copy.
enum { RM_NV_SEL_NONE = 0, RM_NV_SEL_NVRAM = 1, RM_NV_SEL_FLASH = 2 };

// NVRAM image 0x0701, message words.
#define RM_NV_NV_W_WEEK 3       // uint16
#define RM_NV_NV_W_TOW 4        // uint32, ms
#define RM_NV_NV_W_X 6          // 3 x int32, m
#define RM_NV_NV_W_CLOCK 14     // int32, Hz
#define RM_NV_NV_W_SATS 16      // 16 words: Doppler byte << 8 | PRN
#define RM_NV_NV_W_ALT_UNC 32   // QBP double, m
#define RM_NV_NV_W_QUALITY 38
#define RM_NV_NV_W_REASON 39

// Flash image 0x020B / 0x0407, message words.
#define RM_NV_FSH_W_SECTION 3
#define RM_NV_FSH_W_OP 4
#define RM_NV_FSH_W_SUB 5
#define RM_NV_FSH_W_X 6         // 3 x int32, m
#define RM_NV_FSH_W_TOW 12      // uint32, ms
#define RM_NV_FSH_W_WEEK 14
#define RM_NV_FSH_W_CLOCK 15    // int16, Hz
#define RM_NV_FSH_W_ALT_UNC 18  // QBP double, m
#define RM_NV_FSH_W_QUALITY 24
#define RM_NV_FSH_W_REASON 25

// Store reasons.
#define RM_NV_R_INTERVAL 0x0001u
#define RM_NV_R_MOVED    0x0002u
#define RM_NV_R_CLOCK    0x0004u
#define RM_NV_R_FORCED   0x0008u
#define RM_NV_R_FIRST    0x0010u
#define RM_NV_R_REWRITE  0x0020u
#define RM_NV_R_QUALITY  0x0040u

// Week and time of week (ms) of the selected copy; 0 when none is selected.
uint16_t RM_NV_getLgfWeek(void);
uint32_t RM_NV_getLgfTow(void);

#include "qbp_msg.h"
#include "ud_up.h"

// Position of a last good fix: latitude and longitude in rad, height in m,
// altitude uncertainty in m.
typedef struct RM_NV_POSITION {
    double lat;
    double lon;
    double height;
    double alt_unc;
} RM_NV_position;

void RM_NV_init(void);
// Per-epoch store decision (last step of the track epoch).
void RM_NV_execute(void);
// Store request of the last good fix (0x0808).
void RM_NV_storeLgf(QbpMsg* msg);
// Rewrites both copies as they stand (reason 32); options bit 0 or 1 skips
// the next pass of RM_NV_execute.
void RM_NV_update(uint16_t options);
// Forced last good fix (section echo 0x0414).
void RM_NV_forcedLgf(QbpMsg* msg);
// Asks the chip for the copy in its NVRAM (command 10), once.
void RM_NV_NvRequest(void);
// The copy returned by the chip (0x0701) or by the storage (0x0407).
void RM_NV_loadNvData(QbpMsg* msg);
void RM_NV_loadFshData(QbpMsg* msg);
// Dynamics section arrived: validate both copies against its altitude window.
void RM_NV_validateLgf(void);
void RM_NV_validateNvramLgf(void);
void RM_NV_validateFshLgf(void);
// Clock offset (Hz) of the usable copy and its source (1 NVRAM, 2 flash):
// 0, or -1 when none.
int RM_NV_getLgfMclkOffset(int32_t* offset, uint16_t* source);
// Position of the usable copy: 0, or -1 when none.
int RM_NV_getLgfPosition(RM_NV_position* out);
// Non-zero when the usable copy has any of the validity bits.
uint16_t RM_NV_isLgfValid(uint16_t bits);
void RM_NV_calcLlaFromXyz(UD_position* out, int32_t x, int32_t y, int32_t z);
// Candidates: non-zero when one is pending afterwards.
uint16_t RM_NV_selectNvCandidate(void);
uint16_t RM_NV_selectFshCandidate(void);
// Send the pending copy; one the store ring refuses stays pending and is
// sent again when the ring has a free buffer (QBP_RingSaveAgain).
void RM_NV_storeNv(void);
void RM_NV_storeFsh(uint16_t operationBits);
void RM_NV_force_store(uint16_t operationBits);
void RM_NV_loadNvCache(const QbpMsg* msg);
void RM_NV_loadFshCache(const QbpMsg* msg);
// The younger validated copy with a valid time: 0 none, 1 NVRAM, 2 flash.
uint32_t RM_NV_selectYuongestLgf(void);
// 1 when some tracker channel has an empty error word.
uint16_t RM_NV_fixSanityCheck(void);
