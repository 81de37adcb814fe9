// The standard NMEA 0183 sentences and the dispatch that builds every
// sentence and report from the fix, satellite, PPS-time and configuration
// messages.
#include <cmath>
#include <cstring>

#include "krn_trace.h"
#include "nmea.h"
#include "nmea_format.h"

namespace {

// Turns receiver messages into standard sentences. NMEA_build is the way in: it makes a
// zero-padded copy of the message, chooses encoders by message id and sentenceMask, and sends each
// text from its own buffer in NMEA_SUBS_DATA. The encoders share small helpers for position, fix
// state and mode, so that the sentences of one fix agree with each other. Empty fields keep their
// commas, because a reader finds a field by its place. NMEA_build keeps static work buffers and
// must therefore not run in two tasks at once.
const double kRadToDeg = 57.29577951308232;
const double kKnots = 1.9438443943456487;
const double kKmh = 3.5999999046325684;

// Fix message fields (word numbers from the start of the message).
enum {
    // The spacing shows the sizes: a double takes three words (latitude at 20, longitude at 23)
    // and a 32-bit map takes two (80, 82).
    FX_X = 11, FX_Y = 14, FX_Z = 17, FX_LAT = 20, FX_LON = 23, FX_HEIGHT = 26,
    FX_SPEED = 47, FX_COURSE = 50, FX_PDOP = 62, FX_VDOP = 65, FX_HDOP = 68,
    FX_GPS_USED = 80, FX_SBAS_USED = 82, FX_NUM_USED = 84, FX_FIXWORD = 86,
    FX_DATE = 87, FX_HM = 88, FX_MS = 89, FX_GEOID = 90, FX_DLAT = 93, FX_DLON = 96,
    FX_DHEIGHT = 99, FX_DATUM = 102, FX_DATUM_NAME = 104
};

// Degrees and minutes carry no sign; ns and ew hold it.
struct Pos {
    int latDeg, lonDeg;
    double latMin, lonMin;
    char ns, ew;
    int none;  // no position: the fields stay empty
};

void split(double rad, int* deg, double* min) {
    double d = fabs(rad) * kRadToDeg;
    int whole = KRN_ClampI32(d);
    double m = (d - whole) * 60.0;
    // Printed with four decimals, such minutes would read 60.0000, so they are carried into the
    // degrees: 12.9999999 degrees gives 59.999994 minutes and becomes 13 degrees 0.
    if (m >= 59.99995) {
        m = 0.0;
        ++whole;
    }
    *deg = whole;
    *min = m;
}

Pos position(const QbpMsg* f) {
    Pos p;
    // The datum shift is added before the split, so the printed position is the shifted one.
    double lat = nmea_dbl(f, FX_LAT) + nmea_dbl(f, FX_DLAT);
    double lon = nmea_dbl(f, FX_LON) + nmea_dbl(f, FX_DLON);
    split(lat, &p.latDeg, &p.latMin);
    split(lon, &p.lonDeg, &p.lonMin);
    p.ns = lat > 0 ? 'N' : 'S';
    p.ew = lon > 0 ? 'E' : 'W';
    // Zero degrees alone do not prove a missing position, so X, Y and Z must be 0 too and the
    // quality as well. If the fix is lost but the message still holds coordinates, they are
    // printed, and the mode and status fields show that there is no fix.
    p.none = (f[FX_FIXWORD] & 0xFF) == 0 && p.latDeg == 0 && p.lonDeg == 0 &&
             KRN_ClampI32(nmea_dbl(f, FX_X)) == 0 && KRN_ClampI32(nmea_dbl(f, FX_Y)) == 0 &&
             KRN_ClampI32(nmea_dbl(f, FX_Z)) == 0;
    return p;
}

// Fix quality of a dead-reckoned fix.
const int kDeadReckoned = 6;

// The low byte holds the quality; the high byte is the fix type that the GSA sentence prints.
int quality_of(const QbpMsg* f) { return f[FX_FIXWORD] & 0xFF; }

// A fix needs a satellite used, except a dead-reckoned one.
int has_fix(const QbpMsg* f) {
    int q = quality_of(f);
    return q != 0 && (f[FX_NUM_USED] != 0 || q == kDeadReckoned);
}

int dead_reckoned(const QbpMsg* f) { return has_fix(f) && quality_of(f) == kDeadReckoned; }

// Mode indicator: A autonomous, E estimated (dead reckoning), N no fix.
char mode_of(const QbpMsg* f) { return !has_fix(f) ? 'N' : dead_reckoned(f) ? 'E' : 'A'; }

// Both branches write four fields with their commas. 48 degrees 5.25 minutes north, 7 degrees 30
// minutes east gives "4805.2500,N,00730.0000,E,".
void put_pos(NMEA_OUT* o, const Pos& p) {
    if (p.none)
        nmea_out(o, ",,,,");
    else
        nmea_out(o, "%02i%07.4f,%c,%03i%07.4f,%c,", p.latDeg, p.latMin, p.ns, p.lonDeg, p.lonMin, p.ew);
}

void put_time(NMEA_OUT* o, uint16_t hm, uint16_t ms) { nmea_put_time(o, hm, ms); }

double course_of(const QbpMsg* f) {
    double c = nmea_dbl(f, FX_COURSE);
    // With one decimal, 359.95 and above would print as 360.0.
    return c >= 359.95 ? 0.0 : c;
}

double capped(double v, double hi) { return v > hi ? hi : v; }

// A message with tag 0 is not bound to one port: NMEA_send_message lets it out wherever the port's
// own mask allows it.
void send_text(uint16_t* buf, size_t words, const char* text, uint16_t tag) {
    nmea_put_msg_text(buf, words, text);
    nmea_set_tag(buf, tag);
    NMEA_protocol_send_qbp(buf);
}

}  // namespace

void NMEA_encode_gga(const QbpMsg* f, char* text) {
    NMEA_OUT o;
    nmea_out_init(&o, text, 80);
    nmea_out(&o, "$GPGGA,");
    put_time(&o, f[FX_HM], f[FX_MS]);
    nmea_out(&o, ",");
    Pos p = position(f);
    put_pos(&o, p);
    // A quality without any satellite used is shown as 0, unless it is dead reckoning.
    nmea_out(&o, "%c,%02i,", (char)('0' + (has_fix(f) ? quality_of(f) : 0)), (int)f[FX_NUM_USED]);
    if (p.none) {
        nmea_out(&o, ",,,,,");
    } else {
        double geoid = nmea_dbl(f, FX_GEOID);
        // Height above the geoid: 592.30 with a geoid separation of 46.90 gives 545.40. The limits
        // below keep the field short enough for the sentence.
        double h = nmea_dbl(f, FX_HEIGHT) - geoid;
        if (h > 99999.99)
            h = 99999.99;
        if (h < -9999.99)
            h = -9999.99;
        nmea_out(&o, "%.1f,%.2f,M,%.2f,M,", capped(nmea_dbl(f, FX_HDOP), 99.9), h, geoid);
    }
    nmea_out(&o, ",*00\r\n");
    NMEA_add_crc(text);
}

void NMEA_encode_gll(const QbpMsg* f, char* text) {
    NMEA_OUT o;
    nmea_out_init(&o, text, 51);
    nmea_out(&o, "$GPGLL,");
    put_pos(&o, position(f));
    put_time(&o, f[FX_HM], f[FX_MS]);
    // Dead reckoning gives status V with mode E; only an autonomous fix gets A in both fields.
    nmea_out(&o, ",%c,%c*00\r\n", mode_of(f) == 'A' ? 'A' : 'V', mode_of(f));
    NMEA_add_crc(text);
}

void NMEA_encode_gsa(const QbpMsg* f, char* text) {
    NMEA_OUT o;
    nmea_out_init(&o, text, 66);
    // Dead reckoning uses no satellite: no satellite fix to show.
    int fix = has_fix(f) && !dead_reckoned(f);
    nmea_out(&o, "$GPGSA,%c,%1i,", 'A', fix ? (int)(f[FX_FIXWORD] >> 8) : 1);
    uint32_t gps = qbp_get32(f, FX_GPS_USED), sbas = qbp_get32(f, FX_SBAS_USED);
    int listed = 0;
    for (int n = 1; n <= 64 && listed < 12; ++n) {
        // Numbers 1 to 32 come from the GPS map and 33 to 64 from the SBAS map, whose bit 0 is
        // number 33.
        uint32_t bit = n <= 32 ? (gps >> (n - 1)) & 1u : (sbas >> (n - 33)) & 1u;
        if (bit) {
            nmea_out(&o, "%02i,", n);
            ++listed;
        }
    }
    // The sentence has twelve satellite places whatever was found: a GPS map of 5 gives "01,03,"
    // and ten more commas.
    for (; listed < 12; ++listed)
        nmea_out(&o, ",");
    if (fix)
        nmea_out(&o, "%.1f,%.1f,%.1f*00\r\n", nmea_dbl(f, FX_PDOP), nmea_dbl(f, FX_HDOP), nmea_dbl(f, FX_VDOP));
    else
        nmea_out(&o, ",,*00\r\n");
    NMEA_add_crc(text);
}

void NMEA_encode_gsv(const QbpMsg* s, char* text) {
    NMEA_OUT o;
    nmea_out_init(&o, text, NMEA_GSV_TEXT_MAX);
    uint32_t n = s[QBP_W_PLEN] / 22u;
    if (n > NMEA_SAT_MAX_ITEMS)
        n = NMEA_SAT_MAX_ITEMS;
    const uint16_t* items = s + 6;
    int c = 0;
    // Counted ahead of the output, because every sentence states the total and the number of
    // sentences.
    for (uint32_t i = 0; i < n; ++i)
        if (!(items[22 * i + 1] & 0x8000u))
            ++c;
    if (c == 0) {
        nmea_out(&o, "$GPGSV,1,1,00,,,,*00\r\n");
        NMEA_add_crc(text);
        return;
    }
    // Four satellites to a sentence, rounded up: 9 give (9 + 3) / 4 = 3.
    int sentences = (c + 3) / 4;
    // Lives outside the loop, so each sentence goes on where the one before it stopped.
    uint32_t next = 0;
    for (int k = 1; k <= sentences; ++k) {
        // Each sentence on its own: the fields are cut so that its end,
        // checksum and CR LF always follow.
        char one[NMEA_GSV_SENTENCE_MAX + 1];
        NMEA_OUT so;
        // The 5 characters held back are the ending "*00" with CR LF; the limit is raised again
        // just before it is written.
        nmea_out_init(&so, one, NMEA_GSV_SENTENCE_MAX - 5);
        nmea_out(&so, "$GPGSV,%1i,%1i,%02i", sentences, k, c);
        for (int taken = 0; taken < 4 && next < n; ++next) {
            const uint16_t* it = items + 22 * next;
            if (it[1] & 0x8000u)
                continue;
            ++taken;
            int prn = it[0];
            // SBAS satellites are shown from 33 on: 120 becomes 33 and 138 becomes 51.
            if (prn >= 120 && prn <= 138)
                prn -= 87;
            int cn0 = it[20];
            switch (it[21]) {
            case 0: case 1: case 4: case 5:
                nmea_out(&so, ",%02i,,,%02i", prn, cn0);
                break;
            case 2: case 3: {
                // Radians to the nearest whole degree. An azimuth of 359.6 rounds to 360, which is
                // then written as 000.
                int el = KRN_ClampI32(floor(nmea_dbl(it, 11) * kRadToDeg + 0.5));
                int az = KRN_ClampI32(floor(nmea_dbl(it, 8) * kRadToDeg + 0.5));
                if (az == 360)
                    az = 0;
                // No signal strength is shown as an empty field, not as 00.
                if (cn0 == 0)
                    nmea_out(&so, ",%02i,%02i,%03i,", prn, el, az);
                else
                    nmea_out(&so, ",%02i,%02i,%03i,%02i", prn, el, az, cn0);
                break;
            }
            default:
                break;
            }
        }
        so.limit = NMEA_GSV_SENTENCE_MAX;
        nmea_out(&so, "*00\r\n");
        NMEA_add_crc(one);
        nmea_out(&o, "%s", one);
    }
}

void NMEA_encode_rmc(const QbpMsg* f, char* text) {
    NMEA_OUT o;
    nmea_out_init(&o, text, 73);
    int fix = has_fix(f);
    uint16_t date = f[FX_DATE];
    // The date is packed as year << 9 | month << 5 | day, with years counted from 2000: 10863 is
    // year 21, month 3, day 15 and prints as 150321.
    int year = date >> 9, month = (date >> 5) & 0x0F, day = date & 0x1F;
    nmea_out(&o, "$GPRMC,");
    put_time(&o, f[FX_HM], f[FX_MS]);
    // Year 80 is treated as a date that is not known: the status becomes V and the date field
    // stays empty, whatever the mode at the end says.
    nmea_out(&o, ",%c,", mode_of(f) == 'A' && year != 80 ? 'A' : 'V');
    put_pos(&o, position(f));
    if (fix)
        nmea_out(&o, "%.1f,%05.1f,", capped(nmea_dbl(f, FX_SPEED) * kKnots, 9999.9), course_of(f));
    else
        nmea_out(&o, ",,");
    if (month != 0 && year != 80)
        nmea_out(&o, "%02i%02i%02i,", day, month, year);
    else
        nmea_out(&o, ",");
    nmea_out(&o, ",,%c*00\r\n", mode_of(f));
    NMEA_add_crc(text);
}

void NMEA_encode_vtg(const QbpMsg* f, char* text) {
    NMEA_OUT o;
    nmea_out_init(&o, text, 42);
    int fix = has_fix(f);
    nmea_out(&o, "$GPVTG,");
    if (fix)
        nmea_out(&o, "%05.1f,T,", course_of(f));
    else
        nmea_out(&o, ",,");
    // The place of the magnetic course, which is not given.
    nmea_out(&o, ",,");
    if (fix) {
        // One speed in metres per second serves both units: 10 prints as 19.4 knots and 36.0 km/h.
        double v = nmea_dbl(f, FX_SPEED);
        nmea_out(&o, "%.1f,N,%.1f,K,", capped(v * kKnots, 9999.9), capped(v * kKmh, 9999.9));
    } else {
        nmea_out(&o, ",,,,");
    }
    nmea_out(&o, "%c*00\r\n", mode_of(f));
    NMEA_add_crc(text);
}

void NMEA_encode_zda(const QbpMsg* pps, char* text, const NMEA_SUBS_DATA* data) {
    NMEA_OUT o;
    nmea_out_init(&o, text, 40);
    uint16_t date = pps[3];
    nmea_out(&o, "$GPZDA,");
    put_time(&o, pps[4], pps[5]);
    nmea_out(&o, ",%02i,%02i,%04i,", date & 0x1F, (date >> 5) & 0x0F, 2000 + (date >> 9));
    // A zoneHours of 999 stands for no zone, and both zone fields are left empty.
    if (data->zoneHours == 999)
        nmea_out(&o, ",*00\r\n");
    else
        nmea_out(&o, "%02i,%02i*00\r\n", (int)data->zoneHours, (int)data->zoneMinutes);
    NMEA_add_crc(text);
}

void NMEA_encode_dtm(const QbpMsg* f, char* text) {
    NMEA_OUT o;
    nmea_out_init(&o, text, 51);
    nmea_out(&o, "$GPDTM,");
    switch (f[FX_DATUM]) {
    case 1:
        nmea_out(&o, "W84,,");
        break;
    case 217:
        nmea_out(&o, "W72,,");
        break;
    case 0:
        nmea_out(&o, "999,,");
        break;
    default: {
        char name[17];
        qbp_get_bytes(f, 2u * FX_DATUM_NAME, name, 16);
        name[16] = '\0';
        if (name[0] == '\0' && name[1] == '\0')
            QPOS_AssertHandler((uint16_t)__LINE__, "NMEA_encoder_messages",
                               (uint16_t)sizeof("NMEA_encoder_messages"));
        char code[4] = {0, 0, 0, 0};
        // The first three characters are the datum code, and a character after a hyphen is its
        // subdivision: "EUR-M" gives "EUR,M,".
        for (int i = 0; i < 3 && name[i] != '\0'; ++i)
            code[i] = name[i];
        char sub[2] = {0, 0};
        if (name[3] == '-')
            sub[0] = name[4];
        nmea_out(&o, "%s,%s,", code, sub);
        break;
    }
    }
    if (has_fix(f)) {
        double dlat = nmea_dbl(f, FX_DLAT), dlon = nmea_dbl(f, FX_DLON);
        // The factor turns radians into minutes of arc (60 * 180 / pi): 0.0001 prints as 0.343775.
        // The sign goes into the letter, and a shift of exactly 0 gets S and W.
        nmea_out(&o, "%.6f,%c,%.6f,%c,%.2f,W84*00\r\n", fabs(dlat) * 3437.746770784939, dlat > 0 ? 'N' : 'S',
                 fabs(dlon) * 3437.746770784939, dlon > 0 ? 'E' : 'W', nmea_dbl(f, FX_DHEIGHT));
    } else {
        nmea_out(&o, ",,,,,W84*00\r\n");
    }
    NMEA_add_crc(text);
}

void NMEA_build(const QbpMsg* msg, NMEA_SUBS_DATA* d) {
    if (!msg || !d)
        return;
    // Fields beyond what the message holds read as 0.
    static uint16_t m[NMEA_LOCAL_WORDS];  // only the owner task builds
    nmea_pad_copy(m, msg);
    uint16_t mask = d->sentenceMask;
    char text[304];
    switch (qbp_id(m)) {
    case QBPMSG_DATA_NAVIGATION: {
        // Row order is sending order, so the datum goes out ahead of the positions that refer to
        // it.
        static const struct {
            uint16_t bit;
            void (*build)(const QbpMsg*, char*);
            size_t off;
            size_t words;
        } kFix[] = {
            {0x0080, NMEA_encode_dtm, offsetof(NMEA_SUBS_DATA, dtm), NMEA_W_DTM},
            {0x0001, NMEA_encode_gga, offsetof(NMEA_SUBS_DATA, gga), NMEA_W_GGA},
            {0x0002, NMEA_encode_gll, offsetof(NMEA_SUBS_DATA, gll), NMEA_W_GLL},
            {0x0004, NMEA_encode_gsa, offsetof(NMEA_SUBS_DATA, gsa), NMEA_W_GSA},
            {0x0010, NMEA_encode_rmc, offsetof(NMEA_SUBS_DATA, rmc), NMEA_W_RMC},
            {0x0020, NMEA_encode_vtg, offsetof(NMEA_SUBS_DATA, vtg), NMEA_W_VTG},
        };
        for (const auto& b : kFix)
            if (mask & b.bit) {
                b.build(m, text);
                // The offsets from offsetof are in bytes, hence the step through char* before the
                // buffer is used as words.
                send_text(reinterpret_cast<uint16_t*>(reinterpret_cast<char*>(d) + b.off), b.words, text, 0);
            }
        if (mask & 0x0100) {
            NMEA_encode_fom(m, text, sizeof text);
            send_text(d->fom, NMEA_W_FOM, text, 0);
        }
        if (mask & 0x0200) {
            NMEA_encode_qlt(m, text);
            send_text(d->qual, NMEA_W_QUAL, text, 0);
        }
        if (mask & 0x0400) {
            NMEA_encode_clk(m, text, d);
            send_text(d->clk, NMEA_W_CLK, text, 0);
        }
        if (mask & 0x1000) {
            // The values come from the AGC words kept in the subsystem data; the fix message only
            // sets the moment of sending.
            NMEA_encode_agc(d->agc, text);
            send_text(d->agcText, NMEA_W_AGC, text, 0);
        }
        break;
    }
    case QBPMSG_DATA_SATELLITE:
        if (mask & 0x0008) {
            static char gsv[NMEA_GSV_TEXT_MAX + 1];
            NMEA_encode_gsv(m, gsv);
            send_text(d->gsv, NMEA_W_GSV, gsv, 0);
        }
        if (mask & 0x0800) {
            NMEA_encode_sdb(m, text, d);
            send_text(d->sdb, NMEA_W_SDB, text, 0);
        }
        break;
    case QBPMSG_PPS_TIME:
        if (mask & 0x0040) {
            NMEA_encode_zda(m, text, d);
            send_text(d->zda, NMEA_W_ZDA, text, 0);
        }
        break;
    case QBPMSG_DATA_CFG_RESPONSE: {
        // Answers for sections 5 and 6 produce no line.
        if (m[3] == 5 || m[3] == 6)
            break;
        uint16_t* reply = NMEA_prepare_cfg_reply(m);
        // The tag of the configuration answer is passed on, so that the reply goes only to the
        // port it belongs to, or to every port if the tag is 0.
        nmea_set_tag(reply, nmea_tag(m));
        NMEA_send_answer(reply, 0);
        break;
    }
    default:
        break;
    }
}
