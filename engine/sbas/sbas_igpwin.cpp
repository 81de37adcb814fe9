// IGP grid window: the central 5-degree grid and the pole rows kept around
// the user position, moved so that received delays stay in their cells.
#include "sbas_igpwin.h"

#include <cmath>
#include <cstring>

#include "krn_clamp.h"
#include "sbas_data.h"

// Maps ionospheric grid points to cells of a window that follows the user. SBAS_UpdatePosition
// decides whether the user has moved far enough, shifts the stored cells by whole rows and
// columns, and only then records the new reference position. SBAS_GetIGPData computes a cell index
// from that same reference, so the shift and the lookup must use the same arithmetic. Latitudes up
// to 50 degrees use the central grid; higher ones use pole rows that north and south share, the
// sign of the reference latitude telling which hemisphere they hold.
const int16_t SBAS_PoleLat[12] = {55, 60, 65, 70, 75, 85, -55, -60, -65, -70, -75, -85};
// Cells per pole row, indexed like the first six latitudes above. The last row has 12 cells
// because 12 steps of 30 degrees cover the whole parallel.
const uint16_t SBAS_RowSize[SBAS_POLE_ROWS] = {16, 18, 12, 14, 18, 12};

#define SBAS_ROW85 5
#define SBAS_M_PER_DEG 111319.49079327357
#define SBAS_DEG2RAD (3.141592653589793 / 180.0)

namespace {

// Northern limit by (value - 60) / 5.
const int16_t kLimitTable[14] = {65, 65, 75, 75, 85, 85, 85, 85, 75, 75, 65, 65, 55, 55};

struct Limits {
    int south;
    int north;
    int pole;
};

// Rounds down also below zero: -3 / 5 gives -1, not 0, so the squares on both sides of the equator
// or the zero meridian stay distinct.
int floor_div(double v, double d) { return KRN_ClampI32(std::floor(v / d)); }

// Latitude span of the window, from 20 degrees below the user's 5-degree square to 25 above its
// lower edge. At 48.2 the square starts at 45, giving 25 to 70, and the table widens the north to
// 75 unless the band 9 flag is set.
Limits GetLatitudeLimits(double latitude) {
    Limits l;
    int base = 5 * floor_div(latitude, 5.0);
    l.south = base - 20;
    l.north = base + 25;
    // Decided on the raw limits, because the table and the folding below hide that the span
    // reaches over a pole.
    l.pole = (l.south < -85 || l.north > 85) ? 1 : 0;
    uint16_t flags = SBAS_data.flags;
    if (l.north > 59) {
        int i = (l.north - 60) / 5;
        if (i >= 0 && i < 14 &&
            (!(flags & SBAS_FLAG_BAND9) || (l.north > 75 && l.north < 105)))
            l.north = kLimitTable[i];
    }
    if (l.south < -59) {
        int i = (-l.south - 60) / 5;
        if (i >= 0 && i < 14 &&
            (!(flags & SBAS_FLAG_BAND10) || (l.south >= -104 && l.south < -75)))
            l.south = -kLimitTable[i];
    }
    // A limit past the pole is stored folded back: -95 becomes -85 and 105 becomes 75.
    // CheckInRange undoes this.
    if (l.south < -90)
        l.south = -l.south - 180;
    if (l.north > 90)
        l.north = 180 - l.north;
    return l;
}

// Works on its own copy of the limits. For a user at 82 the north limit is stored as 75; it is
// unfolded to 105 here, so that the 85-degree row counts as inside.
int CheckInRange(double latitude, Limits l) {
    if (l.pole) {
        if (l.north < 1)
            l.south = -l.south - 180;
        else
            l.north = 180 - l.north;
    }
    return (l.south <= latitude && latitude <= l.north) ? 1 : 0;
}

// Number of grid columns from lon1 to lon2, positive to the east, going the short way round. From
// 178 to -179 at spacing 5 the plain difference is -36 - 35 = -71, which the wrap by 72 turns into
// 1.
int GetLongitudeShift(int south, double lon1, double lon2, int spacing) {
    if (south && spacing == 30) {
        lon1 -= 10;
        lon2 -= 10;
    } else if (south && spacing == 90) {
        lon1 -= 40;
        lon2 -= 40;
    }
    if (lon1 < -180)
        lon1 += 360;
    if (lon2 < -180)
        lon2 += 360;
    int shift = floor_div(lon2, spacing) - floor_div(lon1, spacing);
    int half = 180 / spacing;
    int full = 360 / spacing;
    if (shift > half)
        shift -= full;
    if (shift < -half)
        shift += full;
    return shift;
}

// Column of an 85-degree IGP: the row keeps the whole parallel at 30-degree
// steps (the 90-degree IGPs are among them) by absolute longitude, so an IGP
// has one cell whatever the window longitude, its sign at 180 or the spacing.
int Col85(int south, double lon) {
    // The remainder can be negative, hence the correction on return: longitude -90 in the north
    // gives -3 and then column 9. Southern points lie 10 degrees off the multiples of 30, so 40
    // gives column 1.
    int c = floor_div(lon - (south ? 10 : 0), 30.0) % 12;
    return c < 0 ? c + 12 : c;
}

// Asks for a move when the user is in another grid square and also more than 500 m from the
// reference. Without the distance test, a user standing on a grid line would shift the window back
// and forth. The reference stays put until a move happens, so slow motion still adds up.
int CheckUpdatePosition(const Limits& nw) {
    const SBAS_IGP_WINDOW& w = SBAS_data.win;
    if (!w.set)
        return 1;
    Limits od = GetLatitudeLimits(w.lat);
    double lat = SBAS_data.lat, lon = SBAS_data.lon;
    int npolar = od.south >= 65 && od.north >= 65 && nw.south >= 65 && nw.north >= 65;
    int spolar = od.south < -64 && od.north < -64 && nw.south < -64 && nw.north < -64;
    int col = GetLongitudeShift(0, w.lon, lon, (npolar || spolar) ? 10 : 5);
    int s = 5;
    if (npolar)
        s = (SBAS_data.flags & SBAS_FLAG_BAND9) ? 5 : 10;
    else if (spolar)
        s = (SBAS_data.flags & SBAS_FLAG_BAND10) ? 5 : 10;
    int row = floor_div(lat, s) - floor_div(w.lat, s);
    if (row == 0 && col == 0)
        return 0;
    double dlon = std::fabs(lon - w.lon);
    if (dlon > 180)
        dlon = 360 - dlon;
    double n = (lat - w.lat) * SBAS_M_PER_DEG;
    // A degree of longitude shrinks with the cosine of the latitude; the mean of the two latitudes
    // is used.
    double e = std::cos((lat + w.lat) * 0.5 * SBAS_DEG2RAD) * SBAS_M_PER_DEG * dlon;
    return (n * n + e * e > 250000.0) ? 1 : 0;
}

void ClearRows(uint16_t first, uint16_t count) {
    for (uint16_t m = first; m < first + count && m < SBAS_WIN_ROWS; ++m)
        std::memset(SBAS_data.win.central[m], 0, sizeof SBAS_data.win.central[m]);
}

// Positive n: element i + n into i, the last n emptied; negative the reverse.
void ShiftCells(uint16_t* cells, int size, int n) {
    // A shift of the whole row or more leaves nothing to keep, and the sizes computed below would
    // otherwise go negative.
    if (n >= size || n <= -size) {
        std::memset(cells, 0, sizeof(uint16_t) * size);
        return;
    }
    if (n > 0) {
        std::memmove(cells, cells + n, sizeof(uint16_t) * (size - n));
        std::memset(cells + size - n, 0, sizeof(uint16_t) * n);
    } else if (n < 0) {
        int k = -n;
        std::memmove(cells + k, cells, sizeof(uint16_t) * (size - k));
        std::memset(cells, 0, sizeof(uint16_t) * k);
    }
}

// Takes the rows of the new window while the window record still describes the old one, so it must
// run before SBAS_UpdatePosition overwrites that record.
void UpdateCentralPosition(uint16_t first, uint16_t count) {
    SBAS_IGP_WINDOW& w = SBAS_data.win;
    if (w.row_count == 0 && count == 0)
        return;
    if (w.row_count == 0) {
        ClearRows(first, count);
        return;
    }
    if (count == 0) {
        ClearRows(w.first_row, w.row_count);
        return;
    }
    int col = GetLongitudeShift(0, w.lon, SBAS_data.lon, 5);
    int row = floor_div(SBAS_data.lat, 5.0) - floor_div(w.lat, 5.0);
    // After such a jump the old and new grids do not overlap, so both row ranges are emptied.
    if (col >= SBAS_WIN_COLS || col <= -SBAS_WIN_COLS || row >= SBAS_WIN_ROWS ||
        row <= -SBAS_WIN_ROWS) {
        ClearRows(first, count);
        ClearRows(w.first_row, w.row_count);
        return;
    }
    // Moving north by one square lowers the index of every stored latitude by one, so row 1 is
    // copied to row 0 and the top row is emptied. A move south does the reverse.
    if (row > 0) {
        std::memmove(w.central[0], w.central[row], sizeof w.central[0] * (SBAS_WIN_ROWS - row));
        std::memset(w.central[SBAS_WIN_ROWS - row], 0, sizeof w.central[0] * row);
    } else if (row < 0) {
        int k = -row;
        std::memmove(w.central[k], w.central[0], sizeof w.central[0] * (SBAS_WIN_ROWS - k));
        std::memset(w.central[0], 0, sizeof w.central[0] * k);
    }
    if (col != 0)
        for (uint16_t m = first; m < first + count && m < SBAS_WIN_ROWS; ++m)
            ShiftCells(w.central[m], SBAS_WIN_COLS, col);
}

void UpdatePolePosition(const Limits& od, const Limits& nw) {
    SBAS_IGP_WINDOW& w = SBAS_data.win;
    for (int h = 0; h < 2; ++h) {
        for (int r = 0; r < SBAS_POLE_ROWS; ++r) {
            // The second half of the latitude table is the southern mirror of the first, so both
            // halves address the same six rows.
            int lat = SBAS_PoleLat[6 * h + r];
            if (!CheckInRange(lat, od))
                continue;
            // Emptied on leaving the range, so that old delays cannot reappear when the row is
            // next used, perhaps for the other hemisphere.
            if (!CheckInRange(lat, nw)) {
                std::memset(w.pole[r], 0, sizeof w.pole[r]);
                continue;
            }
            if (r == SBAS_ROW85)
                continue;   // kept by absolute longitude
            int n = GetLongitudeShift(h, w.lon, SBAS_data.lon, GetLongitudeSpacing(lat));
            ShiftCells(w.pole[r], SBAS_RowSize[r], n);
        }
    }
}

}  // namespace

// Degrees between neighbouring IGPs on a parallel. Only the two 85-degree rows depend on the band
// flags: 30 with the flag, 90 without.
int16_t GetLongitudeSpacing(int16_t latitude) {
    if (latitude >= -60 && latitude <= 60)
        return 5;
    if (latitude == 85)
        return (SBAS_data.flags & SBAS_FLAG_BAND9) ? 30 : 90;
    if (latitude == -85)
        return (SBAS_data.flags & SBAS_FLAG_BAND10) ? 30 : 90;
    return 10;
}

void SBAS_UpdatePosition(void) {
    Limits nw = GetLatitudeLimits(SBAS_data.lat);
    if (!CheckUpdatePosition(nw))
        return;
    // Both stay 0 when the whole span lies beyond 50 degrees, which leaves the central grid
    // unused.
    uint16_t first = 0, count = 0;
    if (!nw.pole && nw.north < 51 && nw.south >= -50) {
        count = SBAS_WIN_ROWS;
    } else if (nw.north >= 51 && nw.south < 51) {
        // Row 0 is the southern edge. At latitude 37 the span starts at 15, so the eight rows 15
        // to 50 are used from row 0 upwards.
        count = (uint16_t)((50 - nw.south) / 5 + 1);
    } else if (nw.south < -50 && nw.north >= -50) {
        // Mirror case: at -37 the span ends at -15, so the eight rows -50 to -15 are the last ones
        // of the grid.
        int n = nw.north < 0 ? -nw.north : nw.north;
        count = (uint16_t)((50 - n) / 5 + 1);
        first = (uint16_t)(SBAS_WIN_ROWS - count);
    }
    if (count > SBAS_WIN_ROWS)
        count = SBAS_WIN_ROWS;
    SBAS_IGP_WINDOW& w = SBAS_data.win;
    // Cells are shifted while the record still holds the old position; storing the new one first
    // would make every shift zero.
    if (w.set) {
        Limits od = GetLatitudeLimits(w.lat);
        UpdateCentralPosition(first, count);
        UpdatePolePosition(od, nw);
    }
    w.first_row = first;
    w.row_count = count;
    w.lat = SBAS_data.lat;
    w.lon = SBAS_data.lon;
    w.set = 1;
}

// Returns 1 when the grid point has a cell in the window; a null cell pointer makes it a pure
// test. The address handed out stands for this grid point only until the window next moves.
int SBAS_GetIGPData(int16_t latitude, int16_t longitude, uint16_t** cell) {
    SBAS_IGP_WINDOW& w = SBAS_data.win;
    if (!w.set || !CheckInRange(latitude, GetLatitudeLimits(w.lat)))
        return 0;
    int south = latitude < 0;
    int alat = south ? -latitude : latitude;
    if (alat > 50) {
        // The pole rows hold one hemisphere at a time, so a point on the other side has no cell.
        if (south != (w.lat < 0))
            return 0;
        int r = -1;
        for (int i = 0; i < SBAS_POLE_ROWS; ++i)
            if (SBAS_PoleLat[i] == alat)
                r = i;
        if (r < 0)
            return 0;
        int c;
        if (r == SBAS_ROW85) {
            // Off the 30-degree steps there is no IGP.
            if ((((int)longitude - (south ? 10 : 0)) % 30 + 30) % 30 != 0)
                return 0;
            c = Col85(south, longitude);
        } else {
            int k = GetLongitudeShift(south, w.lon, longitude, GetLongitudeSpacing(latitude));
            // Puts the user's own column just left of the middle: index 7 in the 16-cell row,
            // leaving 7 columns to the west and 8 to the east.
            c = k + SBAS_RowSize[r] / 2 - 1;
        }
        if (c < 0 || c >= SBAS_RowSize[r])
            return 0;
        if (cell)
            *cell = &w.pole[r][c];
        return 1;
    }
    int k = GetLongitudeShift(0, w.lon, longitude, 5);
    // The user's own square is row 4, column 6. For a user at 37 north, 12 east, the point 40, 15
    // gives row 8 - 7 + 4 = 5 and column 1 + 6 = 7.
    int m = floor_div(latitude, 5.0) - floor_div(w.lat, 5.0) + 4;
    int c = k + 6;
    if (c < 0 || c >= SBAS_WIN_COLS || m < (int)w.first_row || m >= (int)w.first_row + w.row_count ||
        m < 0 || m >= SBAS_WIN_ROWS)
        return 0;
    if (cell)
        *cell = &w.central[m][c];
    return 1;
}

void SBAS_ClearIGPChannelData(uint16_t channel) {
    if (channel >= KAVEX_SBAS_SAT_NUM)
        return;
    // Removes only this channel's mark from each cell; the other channels' marks and the remaining
    // cell bits stay.
    uint16_t keep = (uint16_t) ~(SBAS_CELL_CHAN_BIT << channel);
    SBAS_IGP_WINDOW& w = SBAS_data.win;
    for (int m = 0; m < SBAS_WIN_ROWS; ++m)
        for (int c = 0; c < SBAS_WIN_COLS; ++c)
            w.central[m][c] &= keep;
    for (int r = 0; r < SBAS_POLE_ROWS; ++r)
        for (int c = 0; c < SBAS_POLE_COLS; ++c)
            w.pole[r][c] &= keep;
}
