// Ionospheric grid corrections: the slant delay of one GPS satellite from
// the IGP window, and the band and IGP-mask queries the decoder uses.
#pragma once
#include <cstdint>

#define SBAS_IONO_CACHE_SIZE 16

// Per-epoch correction cache entry of `SBAS_data`.
typedef struct SBAS_IONO_ENTRY {
    uint16_t prn;     // GPS PRN, 0 free
    uint16_t delay;   // slant delay x 256, m
    uint16_t sigma;   // slant sigma x 1024, m
    uint16_t flags;   // SBAS_IONO_COMPUTED | usable bits << 8 | in-mask bits
} SBAS_IONO_ENTRY;

#define SBAS_IONO_COMPUTED 0x8000u
#define SBAS_IGP_DO_NOT_USE 0x10u   // in usable bits: a usable corner has GIVD 511

struct SBAS_IGP_MASK_SET;   // decoder record (two per channel)

// Slot 1 of `EXT_SBAS_interface`: slant delay in metres, or exactly -1.0.
double SBAS_get_iono(uint16_t prn, double unused);
// Fill one cache entry; 1 on success.
int SBAS_CalculateCorrection(uint16_t prn, SBAS_IONO_ENTRY* entry);

// 1 when a buffer of the channel with that IODI holds a valid record of band.
int IsIGPMaskReceived(uint16_t channel, uint16_t iodi, uint16_t band);
// Bit position of the n-th set bit (from 0) of the band's mask; 1 when found.
int SearchIGPMaskBit(uint16_t channel, uint16_t iodi, uint16_t band, uint16_t n, uint16_t* bit);
// Whole-degree position of IGP `index` of `band`; 1 when the band has it.
int GetIGPPosition(int16_t* latitude, int16_t* longitude, uint16_t band, uint16_t index);
// The channel's buffer with that IODI (buffer 0 first), or null.
struct SBAS_IGP_MASK_SET* GetIGPMaskSet(uint16_t channel, uint16_t iodi);
// Decoder side (with the IGP mask handling): empty one IGP mask buffer of a
// channel (IODI 255, no band record).
void SBAS_ClearIGPMaskSet(uint16_t channel, uint16_t buffer);
// Whether `band` is to be stored in `set`; when it is, *record (0..3) and
// *coverage (0x1, 0x2, 0x4 or 0x8) tell where. Updates the user's band.
int IsBandWanted(const struct SBAS_IGP_MASK_SET* set, uint16_t band, uint16_t* record, uint16_t* coverage);
