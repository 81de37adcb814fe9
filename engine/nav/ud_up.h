// User position: the current position and its datum form, the WGS84
// conversions ECEF <-> geodetic, the datum conversion, distances and the
// growth of the position uncertainty while no fix arrives.
#pragma once
#include <cstdint>

#define UD_WGS84_A   6378137.0
#define UD_WGS84_B   6356752.31425
#define UD_WGS84_E2  0.0066943799901378
#define UD_WGS84_1E2 0.9933056200098622
#define UD_UP_UNC_UNKNOWN 1e9

// Position sources of UD_UP_setPosition.
enum { UD_UP_SRC_FIX = 0, UD_UP_SRC_ASSIST = 2, UD_UP_SRC_LGF = 3 };

typedef struct UD_POSITION {
    double x, y, z;           // ECEF, m
    double lat, lon;          // rad
    double alt;               // m above the ellipsoid
    double cos_lat, sin_lat, cos_lon, sin_lon;
    double uncertainty;       // m (1e9 unknown)
} UD_position;

// The current position followed by its form in the configured datum.
typedef struct UD_UP_DATA : UD_position {
    double datum_lat, datum_lon;   // rad
    double datum_alt;              // m
} UD_UP_DATA;

extern UD_UP_DATA UD_UP_data;
// Source (UD_UP_SRC_*) of the current position.
extern uint16_t UD_UP_source;

void UD_UP_init(void);
void UD_UP_clearPosition(UD_position* p);
void UD_UP_calcSinCosFromLla(UD_position* p);
void UD_UP_calcXyzFromLla(UD_position* p);
void UD_UP_calcLlaFromXyz(UD_position* p);
// ECEF to geodetic: mode 0 WGS84, mode 1 the configured datum. out: lat,
// lon (rad), alt (m).
void UD_UP_calculateDatum(const UD_position* p, double* out, uint16_t mode);
void UD_UP_calcDatum(void);
void UD_UP_setPosition(UD_position* p, uint16_t source);
double UD_UP_calcDistanceTo(double x, double y, double z);
double UD_UP_spaceDiagonal(double x1, double y1, double z1, double x2, double y2, double z2);
double UD_UP_calcDistance(UD_position* p1, UD_position* p2);
void UD_UP_calcMaxPositionUncertainty(void);
