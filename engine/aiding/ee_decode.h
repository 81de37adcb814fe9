// Decoder of compressed extended-ephemeris files: per satellite and orbit
// element a polynomial or harmonic model over normalised time plus one
// residual per sample, evaluated at the sample nearest a requested time into
// the 26-word extended-ephemeris record.
//
// Every count and width taken from the file is checked against the decoder's
// static storage; each satellite block is measured on its own.
#pragma once
#include <cstdint>

#define EED_ORBIT_ELEMENTS 15
#define EED_ORBIT_COEFS 4
#define EED_RESIDUALS 44
#define EED_CLOCK_COEFS 6
#define EED_BUFFER_WORDS 20000   // 40000-byte load buffer

// Shared header of the file and the models of the current satellite block.
typedef struct EED_MODEL {
    uint16_t harmonic;   // 1 harmonic, 0 polynomial
    uint16_t order;
    uint16_t ncoef;
    uint8_t width[EED_CLOCK_COEFS];
    float scale[EED_CLOCK_COEFS];
    double coef[EED_CLOCK_COEFS];
} EED_MODEL;

typedef struct EED_EPHE {
    uint16_t hours;                             // sample interval H
    EED_MODEL orbit[EED_ORBIT_ELEMENTS];
    EED_MODEL clock[2];
    EED_MODEL accuracy[2];
    uint8_t residWidth[EED_ORBIT_ELEMENTS];
    float residScale[EED_ORBIT_ELEMENTS];
    // Current block.
    uint16_t ws, we;
    uint32_t ts, te;
    uint16_t samples;                           // K
    int32_t resid[EED_ORBIT_ELEMENTS][EED_RESIDUALS];
} EED_EPHE;

typedef struct EED_INDEX {
    uint32_t byte;      // block start, bytes from the header
    uint32_t bytes;     // block length; 0 = no block
} EED_INDEX;

extern uint16_t eetp_version;
extern uint16_t ephe_hdr[7];
extern EED_EPHE c_ephe;
extern EED_INDEX prn_indexes[32];

// Width checks of the shared header: 0, or bit 2i (orbit model i's
// coefficients), 2i+1 (its residual width), 30 and 31 (clock models).
uint32_t check_coef_sizes(const EED_EPHE* header);
// Set-up after a good format and CRC check: 0 or -1.
int EEF_InitDecompression(void);
// Fills reply words 6-41 for the PRN at (week, tow16): 0 or -1.
int EEF_GetCompressed(uint16_t* reply, uint16_t prn, uint16_t week, uint16_t tow16);

// URA index of an accuracy in metres (0 to 15).
uint16_t EED_UraIndex(double metres);
