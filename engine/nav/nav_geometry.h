// Geometry of the fix: local frame, residual sets, set coherence, heading
// arithmetic and the heading filter, vector helpers. Line of sight and range
// to a satellite: nav_geom.h.
#pragma once
#include <cstdint>

#include "nav_geom.h"
#include "sdb_si.h"

struct NAV_STATE;
struct UD_VELOCITY;
struct UD_POSITION;
struct NAV_VOLATILE;

#define NAV_PI 3.141592653589793
#define NAV_2PI 6.283185307179586

typedef struct FLT_HDG {
    double h[3];              // previous headings, rad (h[2] the newest)
    double filtered;          // filtered heading, rad
    int16_t updates;          // saturating at 4
} FLT_HDG;

extern FLT_HDG FltHdg;

// Local north/east/up unit vectors (ECEF components) on the geocentric
// sphere.
typedef struct NAV_LOCAL_FRAME {
    double north[3];
    double east[3];
    double up[3];
} NavLocalFrame;

// Per-channel residuals of a candidate state.
typedef struct NAV_RESIDUAL_SET {
    double pr_res[16];        // m
    double dr_res[16];        // m/s
    double los_neu[16][3];    // north, east, up
    uint16_t valid;           // bit k: channel k had a satellite entry
} NavResidualSet;

double NAV_ComputeRange(const SDB_SI_entry* entry, const double pos[3]);
double NAV_ComputeDistance(const double a[3], const double b[3]);
// 0, or -1 on the polar axis or at the origin (frame_out untouched).
int16_t NAV_LocalUnitVect(NavLocalFrame* frame_out, const double pos[3]);
// out := line of sight from state (ECEF position, 3 doubles) in the frame;
// returns the up component.
double KF_SatNEU(const NavLocalFrame* frame, const double* state, const SDB_SI_entry* entry, double range,
                 double out[3]);
// state: ECEF position and velocity (6 doubles); clock_drift: clock term (m)
// and drift (m/s); frame may be null.
void NAV_Residuals(const SDB_SI_entry* const channels[16], const double state[6], const double clock_drift[2],
                   const NavLocalFrame* frame, NavResidualSet* set_out);
// Number of masked values; outputs untouched when none.
int16_t NAV_computeMeanAndMeansq(uint16_t mask, const double values[16], double* mean_out, double* meansq_out);
// 0, 1, 2, 3, 20 or -1; may clear one outlier's bit in *mask_io.
int16_t NAV_isSetCoherent(uint16_t* mask_io, const double values[16], double threshold);
double NAV_HeadingDiff(double a, double b);
double NAV_HeadingWrap(double x);
double NAV_OpenLoop_HDG(struct NAV_STATE* nav_state, FLT_HDG* filter, struct UD_VELOCITY* velocity,
                        const struct UD_POSITION* position);
int16_t NAV_V3unit(const double src[3], double dst[3]);
int16_t NAV_V3normal(const double a[3], const double b[3], double out[3]);
// geo: the block of a solution record from lat on (lat, lon, alt, vel_n,
// vel_e, vel_u, ground_speed, cos_lat, cos_lon, sin_lat, sin_lon).
void NAV_CalcTrigPos(double* geo);
void NAV_ECEFVeltoWGS84Vel(const struct NAV_VOLATILE* solution, double* geo);
