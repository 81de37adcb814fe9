// Double of the tracker channel search: the first channel whose PRN byte
// equals the PRN in the table the test fills.
#include "mp_qt.h"

uint16_t MP_QT_searchChannel(uint16_t prn) {
    for (uint16_t k = 0; k < 16; ++k)
        if ((MP_QT_data[4 + 18 * k] & 0xFF) == prn)
            return k;
    return 255;
}
