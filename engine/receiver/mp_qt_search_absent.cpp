// Channel search of the tracker channel table (measurement intake is not
// built yet; the table stays empty, so no PRN is found).
#include "mp_qt.h"

uint16_t MP_QT_searchChannel(uint16_t prn) {
    for (uint16_t k = 0; k < 16; ++k)
        if ((MP_QT_data[4 + 18 * k] & 0xFF) == prn)
            return k;
    return 255;
}
