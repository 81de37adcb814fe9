// Test equipment for the fix estimators: one measurement epoch of a chosen
// receiver (station 0759 by default) seen through real broadcast
// ephemerides. Satellite positions and velocities come from an IS-GPS-200
// orbit written here from the public formulas, at the transmit time and
// turned into the earth-fixed frame of the reception time, so that the
// plain ranges |satellite - receiver| are exact. The measurements follow
// the estimators' models exactly:
//   pseudorange = range - clock
//   Doppler speed = -los . (v_sat - v) - drift
// and are written into MP_PR_data, MP_DR_data and the channel table
// MP_QT_data; the satellite entries form the 16-pointer channel table.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "eph_orbit.h"
#include "rinex_nav.h"
#include "sdb_si.h"

namespace vr_gnss {

// Station 0759, APPROX POSITION XYZ of 07590920.05o (ECEF, m).
extern const double kFixStation[3];
const uint16_t kFixWeek = 1316;           // 2005-03-27 .. 2005-04-02
const double kFixDayStart = 518400.0;     // 2005-04-02 00:00 GPS, s of week
const double kFixC = 299792458.0;
const double kFixL1 = 1575420000.0;
const double kFixOmegaE = 7.2921151467e-5;

struct FixScenarioSpec {
    double tow_s = kFixDayStart + 1800.0;  // reception time, s of week
    double pos[3] = {-3976219.5082, 3382372.5671, 3652512.9849};
    double vel[3] = {0.0, 0.0, 0.0};        // ECEF, m/s
    double clock_m = -29979.2458;           // clock term (receiver 100 us ahead)
    double drift_mps = 45.5;                // drift term, m/s
    double elev_mask_deg = 5.0;
    int max_sats = 16;
    // When not empty: exactly these PRNs, in this channel order (no mask).
    std::vector<int> prns;
    double cn0 = 45.0;                       // dB-Hz written to the channel table
};

struct FixScenario {
    uint16_t week = kFixWeek;
    double tow_s = 0.0;
    double pos[3] = {0, 0, 0}, vel[3] = {0, 0, 0};
    double clock_m = 0.0, drift_mps = 0.0;
    int n = 0;                       // channels 0 .. n-1 carry a satellite
    uint16_t mask = 0;               // bits 0 .. n-1
    int prn[16] = {0};
    SDB_SI_entry entry[16];
    SDB_SI_entry* table[16];         // &entry[k], or null for k >= n
    double range[16] = {0};          // |satellite - receiver|, m
    double rate[16] = {0};           // los . (v_sat - v), m/s
    double pseudorange[16] = {0};    // range - clock
    double speed[16] = {0};          // Doppler speed, m/s
    double elevation[16] = {0};      // rad, on the ellipsoid normal
    double azimuth[16] = {0};        // rad
    double transit_s[16] = {0};
    double sat_clock_s[16] = {0};    // L1 C/A satellite clock correction at transmit time, s
    RinexEph eph[16];
    FixScenario();
};

// The broadcast ephemerides of a RINEX navigation file (healthy records).
bool LoadFixEphemerides(const std::string& nav_path, std::vector<RinexEph>* out, std::string* why);
// Builds the epoch: the satellites above the elevation mask (highest
// first, up to max_sats) or the PRNs asked for, each with its healthy
// ephemeris of nearest toe.
bool BuildFixScenario(const std::vector<RinexEph>& ephs, const FixScenarioSpec& spec, FixScenario* out,
                      std::string* why);
// Writes the measurements: MP_PR_data (pseudoranges, ranges, transits, week
// and time of week), MP_DR_data (Doppler in Hz and m/s) and the channel
// table entries (PRN, C/N0, age 1, error word 0); other channels cleared.
void WriteFixMeasurements(const FixScenario& s, double cn0 = 45.0);

// Orbit, satellite clock and geodetic coordinates: eph_orbit.h.
// RINEX 2.10 observation file of the epochs (C1 only): C1 = range - clock -
// c * satellite clock, time tag = reception time - clock / c.
std::string FixRinexObs(const std::vector<FixScenario>& epochs);

}  // namespace vr_gnss
