// User velocity: the current velocity, the rotation between ECEF and
// north/east/up, ground speed and heading.
#pragma once
#include <cstdint>

#include "ud_up.h"

typedef struct UD_VELOCITY {
    double vx, vy, vz;        // ECEF, m/s
    double vel_n, vel_e, vel_u;
    double heading;           // rad, 0 <= h < 2 pi, clockwise from north
    double heading_filt;      // rad
    double ground_speed;      // m/s
} UD_velocity;

extern UD_velocity UD_UV_data;

void UD_UV_init(void);
void UD_UV_clearVelocity(UD_velocity* v);
// With a null position the current position's sines and cosines are used.
void UD_UV_calcNeuFromXyz(UD_velocity* v, const UD_position* p);
void UD_UV_calcXyzFromNeu(UD_velocity* v, const UD_position* p);
void UD_UV_calcGroundSpeedFromNeu(UD_velocity* v);
void UD_UV_setVelocity(const UD_velocity* v, uint16_t source);
