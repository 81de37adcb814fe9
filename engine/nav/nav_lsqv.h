// Least-squares velocity and the matrix kit of the least-squares solutions.
// Packed symmetric 4x4 matrix: ten doubles, lower triangle by rows, element
// (i, j), i >= j, at index i(i+1)/2 + j.
#pragma once
#include <cstdint>

#include "nav_lsq.h"
#include "sdb_si.h"

// Velocity and clock drift from the Doppler speeds of the channels in
// vel_mask (not in excl_vel); outcome in LSQ_F_VEL_OK / LSQ_F_VEL_FAIL.
void NAV_LsqV_Calc(NAV_VOLATILE* solution, const SDB_SI_entry* const channels[16], uint16_t vel_mask,
                   const double vel_weights[16], const NavAidBlock* prior, uint16_t options);
// Adds the climb-rate pseudo-measurement to cov_vel and rhs (four doubles).
void NAV_Lsq_ClimbRateAiding(NAV_VOLATILE* solution, double rhs[4], double climb_aid, double climb_weight);
// prior.vel := the current ECEF velocity, prior.drift := 0.
void NAV_InitLsqV(NavAidBlock* prior);

double NAV_Lsq_Dot3(const double a[3], const double b[3]);
double NAV_Lsq_Dot4(const double a[4], const double b[4]);
// M := M + w x x^T.
void NAV_Lsq_Rank1Add4SC(double m[10], const double x[4], double w);
// M := M + w [1, u][1, u]^T.
void NAV_Lsq_Rank1Add3SC(double m[10], const double u[3], double w);
// y := M x.
void NAV_Lsq_MxV4SCnd(const double m[10], const double x[4], double y[4]);
// In-place inverse: 1 (M unchanged) when the determinant is below
// threshold times the product of the diagonal (or M is not positive
// definite), else 0. full = 0 replaces the diagonal only. det_out may be
// null.
int16_t NAV_Lsq_Inv4SC(double m[10], double* det_out, double threshold, int16_t full);
double NAV_Lsq_Det4SC(const double m[10]);
