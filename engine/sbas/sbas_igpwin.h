// IGP grid window: the ionospheric grid points kept around the user position
// (a central 5-degree grid between 50 S and 50 N and six pole rows of the
// user's hemisphere). Message type 26 writes cells through SBAS_GetIGPData;
// the interpolation reads them the same way.
#pragma once
#include <cstdint>

#define SBAS_WIN_ROWS 10      // central rows, 5 degrees apart
#define SBAS_WIN_COLS 14      // central columns, 5 degrees apart
#define SBAS_POLE_ROWS 6      // 55, 60, 65, 70, 75, 85
#define SBAS_POLE_COLS 18     // largest `SBAS_RowSize`

// Grid cell word
#define SBAS_CELL_GIVEI_MASK 0x000Fu
#define SBAS_CELL_GIVD_SHIFT 4
#define SBAS_CELL_GIVD_MASK 0x1FF0u
#define SBAS_CELL_CHAN_BIT 0x2000u   // channel c supplied the cell: 0x2000 << c
#define SBAS_CELL_CHAN_MASK 0xE000u
#define SBAS_GIVD_DO_NOT_USE 511
#define SBAS_GIVEI_NOT_MONITORED 15

// Window fields of `SBAS_data`.
typedef struct SBAS_IGP_WINDOW {
    uint16_t central[SBAS_WIN_ROWS][SBAS_WIN_COLS];   // row m: lat 5*(floor(win_lat/5)-4+m)
    uint16_t pole[SBAS_POLE_ROWS][SBAS_POLE_COLS];    // row r uses SBAS_RowSize[r] columns
    double lat;          // window latitude, degrees (user position at the last move)
    double lon;          // window longitude, degrees
    uint16_t first_row;  // first central row in use
    uint16_t row_count;  // central rows in use
    uint16_t user_band;  // user's longitude band 0..8 (written by `IsBandWanted`)
    uint16_t set;        // 0 until the first move
} SBAS_IGP_WINDOW;

extern const int16_t SBAS_PoleLat[12];     // 55..85 then -55..-85
extern const uint16_t SBAS_RowSize[SBAS_POLE_ROWS];

// Move the window to the current user position of `SBAS_data` when needed.
void SBAS_UpdatePosition(void);
// IGP at whole degrees: 1 and *cell set when the window holds it, else 0
// (*cell untouched).
int SBAS_GetIGPData(int16_t latitude, int16_t longitude, uint16_t** cell);
// Drop channel's bit (0x2000 << channel) from every cell; GIVD/GIVEI stay.
void SBAS_ClearIGPChannelData(uint16_t channel);

// Longitude spacing of IGPs at a latitude (5, 10, 30 or 90).
int16_t GetLongitudeSpacing(int16_t latitude);
