// Test equipment: IS-GPS-200 broadcast orbit and satellite clock of a RINEX
// ephemeris, written from the public formulas, and WGS 84 geodetic
// coordinates. No engine code, so that stand-ins outside the engine's
// link group can use it.
#pragma once

#include "rinex_nav.h"

namespace vr_gnss {

const double kEphOmegaE = 7.2921151467e-5;   // earth rotation, rad/s

// Seconds from ref to t, wrapped into half a week either way.
double EphWeekDiff(double t, double ref);
// ECEF position (m) and velocity (m/s) at GPS time t (s of week, no
// rotation for the transit).
void EphSatPosVel(const RinexEph& e, double t, double pos[3], double vel[3]);
// L1 C/A satellite clock correction at GPS time t, s (polynomial,
// relativistic term, minus TGD).
double EphSatClock(const RinexEph& e, double t);
// Geodetic latitude, longitude (rad) and height (m) on WGS 84.
void FixEcefToGeodetic(const double xyz[3], double* lat, double* lon, double* h);
// Elevation (rad) of a satellite at sat seen from the receiver at rx (ECEF).
double EphElevation(const double rx[3], const double sat[3]);

}  // namespace vr_gnss
