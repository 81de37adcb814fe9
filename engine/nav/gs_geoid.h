// Geoid undulation: the height of the geoid above the WGS84 ellipsoid from a
// compressed global model (8 x 8 degree blocks of a truncated 2-D cosine
// transform, written with a variable-length code), with planar
// interpolation across block edges and fixed values at the poles.
#pragma once
#include <cstdint>

#define GS_BANDS 22
#define GS_COLUMNS 45
#define GS_POLE_NORTH 14.968     // colatitude below 5 degrees, m
#define GS_POLE_SOUTH (-26.044)  // colatitude 175 degrees and more, m

// Model tables (generated from EGM96).
extern const uint16_t* const golombCodes[GS_BANDS];
extern const uint16_t golombCodeWords[GS_BANDS];
extern const uint16_t sine10_16[1024];
extern const int16_t golombList[8];
extern const uint16_t quantisizeMatrix[6][6];

// Reader of one band's stream: never reads past its `count` words.
typedef struct GS_READER {
    const uint16_t* words;
    uint16_t count;
    uint16_t index;           // word
    uint16_t bit;             // 0..15, from the most significant bit
    uint16_t ended;           // 1 once only zero bits remain
} GS_READER;

typedef struct GS_POINT {
    double c;                 // colatitude, degrees
    double b;                 // longitude, degrees
    double n;                 // undulation, m
} GS_POINT;

double gs_GetUndulation(double latDeg, double lonDeg);
int GetReferences(double c, double b, GS_POINT* refs);
double GetInterpolatedVal(double c, double b, const GS_POINT* refs);
double getGSValue(double c, double b);
// Next value of the stream; 0 (the end of a block) once the stream is
// exhausted.
int16_t getValue(GS_READER* r);
