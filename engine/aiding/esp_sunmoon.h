// Tables of the solar and lunar series behind m_sun_pos and m_moon_simple
// (esp_sunmoon_table.cpp is written by tools/gen_sunmoon.py).
#pragma once

// Solar term: longitude (1e-7 rad) and distance (1e-7 AU) amplitudes, phase
// (rad) and frequency (rad per 10000 Julian years).
typedef struct ESP_SUN_TERM {
    int l, r;
    double alpha, nu;
} ESP_SUN_TERM;

#define ESP_SUN_TERMS 50
extern const ESP_SUN_TERM esp_sun_terms[ESP_SUN_TERMS];

// Lunar term: multipliers of the Moon's mean anomaly, the Sun's mean
// anomaly, the argument of latitude, the elongation and the node, and the
// amplitude (arcsec for longitude and latitude, Earth radii for distance).
typedef struct ESP_MOON_TERM {
    int k[5];
    double amp;
} ESP_MOON_TERM;

extern const int esp_moon_lon_count;
extern const ESP_MOON_TERM esp_moon_lon_terms[];
extern const int esp_moon_lat_count;
extern const ESP_MOON_TERM esp_moon_lat_terms[];
extern const int esp_moon_dist_count;
extern const ESP_MOON_TERM esp_moon_dist_terms[];
