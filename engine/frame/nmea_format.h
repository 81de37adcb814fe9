// Bounded text building for the NMEA sentences: every append is cut at the
// sentence's character limit, and the buffer always stays terminated.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "qbp_msg.h"
#include "krn_clamp.h"
#include "qposlib.h"

typedef struct NMEA_OUT {
    char* buf;     // holds limit + 1 bytes
    size_t limit;  // characters
    size_t len;
} NMEA_OUT;

static inline void nmea_out_init(NMEA_OUT* o, char* buf, size_t limit) {
    o->buf = buf;
    o->limit = limit;
    o->len = 0;
    buf[0] = '\0';
}

__attribute__((format(printf, 2, 3))) static inline void nmea_out(NMEA_OUT* o, const char* fmt, ...) {
    if (o->len >= o->limit)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(o->buf + o->len, o->limit - o->len + 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    size_t room = o->limit - o->len;
    o->len += (size_t)n < room ? (size_t)n : room;
}

// QBP double at word k.
static inline double nmea_dbl(const uint16_t* m, size_t k) { return QPOSLIB_DBL_qbp2dbl(m + k); }


// Packed UTC time (hour << 6 | minute, milliseconds within the minute) as
// hhmmss.sss; a time outside the clock (the fix message's mark of a time
// that is not known) leaves the field empty.
static inline void nmea_put_time(NMEA_OUT* o, uint16_t hm, uint16_t ms) {
    if ((hm >> 6) > 23 || (hm & 0x3F) > 59 || ms > 60999)
        return;
    nmea_out(o, "%02i%02i%02u.%03u", (int)(hm >> 6), (int)(hm & 0x3F), (unsigned)(ms / 1000),
             (unsigned)(ms % 1000));
}
