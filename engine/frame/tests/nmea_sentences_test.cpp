// The standard sentences against golden texts (their checksums checked with
// an independent XOR in python when they were written), the edge cases of
// the field rules, and the dispatch by the output mask.
#include "nmea_fixture.h"

using namespace nmeatest;

namespace {

// North-east 3D fix (the published 12:35:19 example position).
NmeaFix fix_ne() {
    // Altitude is printed above the geoid: 592.3 - 46.9 = 545.40.
    NmeaFix a;
    a.x = 4000000;
    a.latDeg = 48 + 7.038 / 60;
    a.lonDeg = 11 + 31.0 / 60;
    a.height = 592.3;
    a.geoid = 46.9;
    a.hdop = 0.9;
    a.pdop = 1.8;
    a.vdop = 1.5;
    a.quality = 1;
    a.dim = 3;
    // GGA takes its count from here, while GSA lists the satellites of the two masks below, six in
    // this fix. The two need not agree.
    a.numUsed = 8;
    a.hour = 12;
    a.minute = 35;
    a.msInMinute = 19000;
    a.year = 94;
    a.month = 3;
    a.day = 23;
    // The fix holds metres per second, so the wanted 22.4 knots are divided by the knots in one
    // m/s. VTG shows the same speed as 22.4 * 1.852 = 41.5 km/h.
    a.speed = 22.4 / 1.9438443943456487;
    a.course = 84.4;
    // Bit n - 1 stands for PRN n: these are 4, 5, 9, 12 and 24. SBAS bits start at PRN 120, and
    // the sentences show such a PRN less 87, so 124 appears as 37.
    a.gpsUsed = (1u << 3) | (1u << 4) | (1u << 8) | (1u << 11) | (1u << 23);
    a.sbasUsed = 1u << 4;  // SBAS PRN 124
    return a;
}

// South-west 2D fix in a local datum, 14 satellites used.
NmeaFix fix_sw() {
    NmeaFix b;
    b.x = -1;
    b.latDeg = -(33 + 51.5 / 60);
    b.lonDeg = -(70 + 39.036 / 60);
    b.height = 100;
    b.hdop = 2.4;
    b.pdop = 3.0;
    b.quality = 1;
    b.dim = 2;
    b.numUsed = 4;
    // The last millisecond of the minute must stay 59.999 and not round up to 60.
    b.msInMinute = 59999;
    b.year = 26;
    b.month = 12;
    b.day = 1;
    b.speed = 0.4;
    // 359.97 rounds to 360.0 at one decimal and must print as 000.0.
    b.course = 359.97;
    // PRN 1 to 14. GSA has twelve places, so 13 and 14 are left out.
    b.gpsUsed = 0x3FFF;
    b.datum = 5;
    // DTM splits the name at the dash into code and subdivision: "ADI,M".
    b.datumName = "ADI-M";
    // Offsets are in radians and print in minutes: 1e-5 rad is 0.034377' and 2e-5 rad is
    // 0.068755', the sign going into the N/S and E/W letters.
    b.dLatRad = 1e-5;
    b.dLonRad = -2e-5;
    b.dHeight = -12.5;
    return b;
}

// Sets the time alone. The sentences must then show 07:05:03.007 and keep their empty fields, so
// the number of commas stays the same as with a fix.
NmeaFix no_fix() {
    NmeaFix c;
    c.hour = 7;
    c.minute = 5;
    c.msInMinute = 3007;
    return c;
}

// Packs the fix into a bus message and runs one encoder on it. Each call builds a new message, so
// a test that patches message words has to call the encoder itself.
std::string build(void (*f)(const QbpMsg*, char*), const NmeaFix& x) {
    char t[320];
    Msg m = nmea_nav_fix(x);
    f(m.data(), t);
    return t;
}

}  // namespace

// Each fix goes through all six encoders. The expected texts also pass NMEA_check_crc, which ties
// that checker to checksums it did not compute.
TEST(NmeaSentences, GoldenFixes) {
    struct {
        NmeaFix fix;
        const char* gga;
        const char* gll;
        const char* gsa;
        const char* rmc;
        const char* vtg;
        const char* dtm;
    } cases[] = {
        {fix_ne(),
         "$GPGGA,123519.000,4807.0380,N,01131.0000,E,1,08,0.9,545.40,M,46.90,M,,*59\r\n",
         "$GPGLL,4807.0380,N,01131.0000,E,123519.000,A,A*56\r\n",
         "$GPGSA,A,3,04,05,09,12,24,37,,,,,,,1.8,0.9,1.5*3F\r\n",
         "$GPRMC,123519.000,A,4807.0380,N,01131.0000,E,22.4,084.4,230394,,,A*52\r\n",
         "$GPVTG,084.4,T,,,22.4,N,41.5,K,A*4C\r\n",
         "$GPDTM,W84,,0.000000,S,0.000000,W,0.00,W84*50\r\n"},
        // Position = WGS84 + datum offset: 51.5' - 0.0344' and 39.036' + 0.0688'.
        {fix_sw(),
         "$GPGGA,000059.999,3351.4656,S,07039.1048,W,1,04,2.4,100.00,M,0.00,M,,*60\r\n",
         "$GPGLL,3351.4656,S,07039.1048,W,000059.999,A,A*56\r\n",
         "$GPGSA,A,2,01,02,03,04,05,06,07,08,09,10,11,12,3.0,2.4,0.0*35\r\n",
         "$GPRMC,000059.999,A,3351.4656,S,07039.1048,W,0.8,000.0,011226,,,A*6F\r\n",
         "$GPVTG,000.0,T,,,0.8,N,1.4,K,A*4D\r\n",
         "$GPDTM,ADI,M,0.034377,N,0.068755,W,-12.50,W84*01\r\n"},
        {no_fix(),
         "$GPGGA,070503.007,,,,,0,00,,,,,,,*7E\r\n",
         "$GPGLL,,,,,070503.007,V,N*7C\r\n",
         "$GPGSA,A,1,,,,,,,,,,,,,,,*1E\r\n",
         "$GPRMC,070503.007,V,,,,,,,,,,N*4B\r\n",
         "$GPVTG,,,,,,,,,N*30\r\n",
         "$GPDTM,W84,,,,,,,W84*4A\r\n"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(build(NMEA_encode_gga, c.fix), c.gga);
        EXPECT_EQ(build(NMEA_encode_gll, c.fix), c.gll);
        EXPECT_EQ(build(NMEA_encode_gsa, c.fix), c.gsa);
        EXPECT_EQ(build(NMEA_encode_rmc, c.fix), c.rmc);
        EXPECT_EQ(build(NMEA_encode_vtg, c.fix), c.vtg);
        EXPECT_EQ(build(NMEA_encode_dtm, c.fix), c.dtm);
        for (const char* s : {c.gga, c.gll, c.gsa, c.rmc, c.vtg, c.dtm})
            EXPECT_EQ(NMEA_check_crc(s), 1) << s;
    }
}

// A fix message that claims a fix without a satellite used is no fix; a
// dead-reckoned one (quality 6) shows as estimated; the UTC words of a time
// that is not known (outside the clock) leave the time and date empty.
TEST(NmeaSentences, NoSatelliteFixDeadReckoningAndUnknownTime) {
    // Both satellite masks are cleared along with the count, so no source is left that names a
    // satellite. Quality still says 1, yet GGA must show 0 and GLL and RMC status V with mode N.
    // The position is kept, but speed and course are dropped.
    NmeaFix noSat = fix_ne();
    noSat.numUsed = 0;
    noSat.gpsUsed = 0;
    noSat.sbasUsed = 0;
    noSat.dim = 2;
    NmeaFix dr = noSat;
    // The same data with quality 6 alone changed: GGA shows 6 and the mode becomes E, while the
    // status stays V and GSA still reports no fix. Speed and course come back in RMC and VTG.
    dr.quality = 6;
    struct {
        const char* what;
        NmeaFix fix;
        bool unknownTime;
        const char* gga;
        const char* gll;
        const char* gsa;
        const char* rmc;
        const char* vtg;
    } cases[] = {
        {"quality 1, no satellite", noSat, false,
         "$GPGGA,123519.000,4807.0380,N,01131.0000,E,0,00,0.9,545.40,M,46.90,M,,*50\r\n",
         "$GPGLL,4807.0380,N,01131.0000,E,123519.000,V,N*4E\r\n",
         "$GPGSA,A,1,,,,,,,,,,,,,,,*1E\r\n",
         "$GPRMC,123519.000,V,4807.0380,N,01131.0000,E,,,230394,,,N*76\r\n",
         "$GPVTG,,,,,,,,,N*30\r\n"},
        {"dead-reckoned", dr, false,
         "$GPGGA,123519.000,4807.0380,N,01131.0000,E,6,00,0.9,545.40,M,46.90,M,,*56\r\n",
         "$GPGLL,4807.0380,N,01131.0000,E,123519.000,V,E*45\r\n",
         "$GPGSA,A,1,,,,,,,,,,,,,,,*1E\r\n",
         "$GPRMC,123519.000,V,4807.0380,N,01131.0000,E,22.4,084.4,230394,,,E*41\r\n",
         "$GPVTG,084.4,T,,,22.4,N,41.5,K,E*48\r\n"},
        {"no time", no_fix(), true,
         "$GPGGA,,,,,,0,00,,,,,,,*66\r\n",
         "$GPGLL,,,,,,V,N*64\r\n",
         "$GPGSA,A,1,,,,,,,,,,,,,,,*1E\r\n",
         "$GPRMC,,V,,,,,,,,,,N*53\r\n",
         "$GPVTG,,,,,,,,,N*30\r\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Msg m = nmea_nav_fix(c.fix);
        // The time words are overwritten in the finished message. 80 in the upper bits of word 87
        // is the year that counts as not set, and 0xFFFF in the next two words lies outside the
        // clock. The 07:05 that no_fix() put there must not show up.
        if (c.unknownTime) {
            m[87] = 80u << 9;
            m[88] = 0xFFFF;
            m[89] = 0xFFFF;
        }
        // Works on the patched m by reference; build() would pack the fix again and lose the three
        // words.
        auto one = [&m](void (*f)(const QbpMsg*, char*)) {
            char t[320];
            f(m.data(), t);
            return std::string(t);
        };
        EXPECT_EQ(one(NMEA_encode_gga), c.gga);
        EXPECT_EQ(one(NMEA_encode_gll), c.gll);
        EXPECT_EQ(one(NMEA_encode_gsa), c.gsa);
        EXPECT_EQ(one(NMEA_encode_rmc), c.rmc);
        EXPECT_EQ(one(NMEA_encode_vtg), c.vtg);
        for (const char* s : {c.gga, c.gll, c.gsa, c.rmc, c.vtg})
            EXPECT_EQ(NMEA_check_crc(s), 1) << s;
    }
}

TEST(NmeaSentences, FieldEdgeCases) {
    NmeaFix f = fix_ne();
    // 59.99996 minutes would print as 60.0000 at four decimals, which is no valid minute value.
    // The carry goes into the degrees, giving 4600.0000 and not 4560.0000.
    f.latDeg = 45 + 59.99996 / 60;  // minutes round over to the next degree
    EXPECT_NE(build(NMEA_encode_gga, f).find(",4600.0000,N,"), std::string::npos) << build(NMEA_encode_gga, f);
    f = fix_ne();
    f.latDeg = 0;
    f.lonDeg = 0;  // exactly 0: "S" and "W"
    EXPECT_NE(build(NMEA_encode_gll, f).find("$GPGLL,0000.0000,S,00000.0000,W,"), std::string::npos);
    f = fix_ne();
    // Values that are too large are cut to the widest the field takes: 150000 - 10 becomes
    // 99999.99 and an HDOP of 150 becomes 99.9. The geoid height of 10 is printed as it is.
    f.height = 150000;
    f.geoid = 10;
    f.hdop = 150;
    EXPECT_NE(build(NMEA_encode_gga, f).find(",99.9,99999.99,M,10.00,M,"), std::string::npos) << build(NMEA_encode_gga, f);
    // The lower limit differs from the upper one: -20010 becomes -9999.99, with one digit less to
    // make room for the sign.
    f.height = -20000;
    EXPECT_NE(build(NMEA_encode_gga, f).find(",-9999.99,M,"), std::string::npos);
    f = fix_ne();
    // Unlike the unknown time above, the clock words are good here, so the time is still printed
    // and only the date is empty.
    f.year = 80;  // date not set: status V, empty date, mode still A
    EXPECT_EQ(build(NMEA_encode_rmc, f), "$GPRMC,123519.000,V,4807.0380,N,01131.0000,E,22.4,084.4,,,,A*4A\r\n");
    f = fix_ne();
    f.speed = 10000;  // 19438 knots, 36000 km/h: both limited
    EXPECT_NE(build(NMEA_encode_vtg, f).find(",9999.9,N,9999.9,K,"), std::string::npos);
    f = fix_ne();
    f.datum = 7;
    // A name without a dash is all code, and the subdivision field stays empty.
    f.datumName = "YAC";
    EXPECT_EQ(build(NMEA_encode_dtm, f).substr(0, 15), "$GPDTM,YAC,,0.0");
    // datumName is still "YAC": for the numbers 217 and 0 the code comes from the number (W72 and
    // 999), not from the name.
    f.datum = 217;
    EXPECT_EQ(build(NMEA_encode_dtm, f).substr(0, 14), "$GPDTM,W72,,0.");
    f.datum = 0;
    EXPECT_EQ(build(NMEA_encode_dtm, f).substr(0, 14), "$GPDTM,999,,0.");
}

TEST(NmeaSentences, DatumWithoutNameRaisesAssertionAndGoesOn) {
    // A plain TEST has no bus fixture, so the library is initialised here before the encoder
    // raises its assertion through it.
    QBP_InitQbpLibrary();
    NmeaFix f = fix_ne();
    f.datum = 9;
    f.datumName = "";
    std::string t = build(NMEA_encode_dtm, f);
    // Code and subdivision are both empty, but the offsets and the checksum still follow: the
    // assertion does not stop the sentence.
    EXPECT_EQ(t.substr(0, 10), "$GPDTM,,,0");
    EXPECT_EQ(NMEA_check_crc(t.c_str()), 1);
    EXPECT_EQ(QPOS_assertMsg[0], 0x0503);
}

// The status runs through 0 to 5, and elevation and azimuth appear for 2 and 3 alone. PRN 5 (i =
// 2, status 2) has 10.6 and 20.4 degrees and prints 11,020. PRN 7 (i = 3) has no signal strength,
// so its last field is empty. The extra hidden satellite would make 17 and a fifth sentence if it
// were counted.
TEST(NmeaSentences, GsvSixteenSatellitesInFourSentences) {
    std::vector<NmeaSat> s;
    for (int i = 0; i < 16; ++i)
        s.push_back({(uint16_t)(i < 15 ? i * 2 + 1 : 124), 10.0 * i + 0.4, 5.0 * i + 0.6,
                     (uint16_t)(i == 3 ? 0 : 30 + i), (uint16_t)(i % 6), false});
    s.push_back({33, 0, 0, 40, 3, true});  // not reported: not counted, not shown
    Msg m = nmea_nav_sats(s);
    static char t[NMEA_GSV_TEXT_MAX + 1];
    NMEA_encode_gsv(m.data(), t);
    EXPECT_STREQ(t,
                 "$GPGSV,4,1,16,01,,,30,03,,,31,05,11,020,32,07,16,030,*7D\r\n"
                 "$GPGSV,4,2,16,09,,,34,11,,,35,13,,,36,15,,,37*77\r\n"
                 "$GPGSV,4,3,16,17,41,080,38,19,46,090,39,21,,,40,23,,,41*73\r\n"
                 "$GPGSV,4,4,16,25,,,42,27,,,43,29,71,140,44,37,76,150,45*75\r\n");
}

TEST(NmeaSentences, GsvFieldRules) {
    static char t[NMEA_GSV_TEXT_MAX + 1];
    // Nothing in view still gives one sentence, with the count 00 and one empty group, rather than
    // an empty text.
    Msg none = nmea_nav_sats({});
    NMEA_encode_gsv(none.data(), t);
    EXPECT_STREQ(t, "$GPGSV,1,1,00,,,,*79\r\n");
    // 5 satellites: two sentences in one text; 44.6/359.7 degrees print as
    // 45/000; an SBAS PRN 120 shows as 33; an unknown status keeps its place.
    Msg five = nmea_nav_sats({{2, 359.7, 44.6, 40, 2, false},
                              {120, 0, 0, 33, 4, false},
                              {6, 0, 0, 0, 9, false},
                              {8, 180, 0.2, 0, 3, false},
                              {10, 90, 10, 20, 1, false}});
    NMEA_encode_gsv(five.data(), t);
    EXPECT_STREQ(t,
                 "$GPGSV,2,1,05,02,45,000,40,33,,,33,08,00,180,*79\r\n"
                 "$GPGSV,2,2,05,10,,,20*7F\r\n");
    // More items than the working copy holds: only its whole items count.
    std::vector<NmeaSat> many(50, NmeaSat{3, 0, 0, 30, 2, false});
    // 50 items are more than fit. An item takes 22 words and three more words count towards the
    // length, so the shortened length must be 22 * NMEA_SAT_MAX_ITEMS + 3, with no item cut in the
    // middle.
    Msg big = nmea_nav_sats(many);
    static uint16_t copy[NMEA_LOCAL_WORDS];
    nmea_pad_copy(copy, big.data());
    EXPECT_EQ(copy[2], 22 * NMEA_SAT_MAX_ITEMS + 3);
    static char all[NMEA_GSV_TEXT_MAX + 1];
    // Gets the full message, not the shortened copy, so the encoder has to apply the same limit by
    // itself. 46 satellites make eleven full sentences and a twelfth with two.
    NMEA_encode_gsv(big.data(), all);
    std::string g = all;  // 46 in view: twelve whole sentences
    EXPECT_EQ(g.substr(0, 14), "$GPGSV,12,1,46");
    EXPECT_NE(g.find("$GPGSV,12,12,46,03,00,000,30,03,00,000,30*"), std::string::npos) << g;
    EXPECT_EQ(g.substr(g.size() - 2), "\r\n");
}

// Groups of 17 satellites and more: every sentence whole with its own
// checksum (computed here) and CR LF, the count in every header equal to
// the sentences sent, and every satellite in view shown once.
TEST(NmeaSentences, GsvLargeGroupsAreWholeSentences) {
    // The counts cover a last sentence with one satellite (17, 21, 33, 37), a full one (20, 40)
    // and one with two at the limit of 46. From 33 on SBAS satellites take part.
    for (int count : {17, 20, 21, 33, 37, 40, 46}) {
        std::vector<NmeaSat> sats;
        for (int i = 0; i < count; ++i) {
            uint16_t prn = (uint16_t)(i < 32 ? i + 1 : 120 + (i - 32));
            // The factors keep the angles in range up to the largest count: for i = 45 the azimuth
            // is 315 and the elevation 85.5 degrees.
            sats.push_back({prn, 7.0 * i, 1.9 * i, (uint16_t)(20 + i), (uint16_t)(i % 3 == 0 ? 1 : 3), false});
        }
        sats.push_back({33, 0, 0, 40, 3, true});  // hidden: neither counted nor shown
        Msg m = nmea_nav_sats(sats);
        static char t[NMEA_GSV_TEXT_MAX + 1];
        // The buffer is static and keeps the text of the previous count. Filling all of it, the
        // last byte included, means that the end of the string must come from the encoder.
        memset(t, 'X', sizeof t);
        NMEA_encode_gsv(m.data(), t);
        std::string text = t;
        std::vector<std::string> lines;
        for (size_t p = 0; p < text.size();) {
            size_t e = text.find("\r\n", p);
            ASSERT_NE(e, std::string::npos) << count << ": no CR LF after " << text.substr(p);
            lines.push_back(text.substr(p, e - p));
            p = e + 2;
        }
        // Rounded up to whole sentences of four: 17 and 20 give 5, 21 gives 6, 46 gives 12.
        size_t want = (size_t)(count + 3) / 4;
        ASSERT_EQ(lines.size(), want) << count << "\n" << text;
        int shown = 0;
        for (size_t k = 0; k < lines.size(); ++k) {
            const std::string& l = lines[k];
            // The 2 is for the CR LF that the split above removed.
            EXPECT_LE(l.size() + 2, (size_t)NMEA_GSV_SENTENCE_MAX);
            ASSERT_EQ(l.compare(0, 7, "$GPGSV,"), 0) << l;
            EXPECT_EQ(l.find('$', 1), std::string::npos) << l;
            size_t star = l.find('*');
            ASSERT_NE(star, std::string::npos) << l;
            ASSERT_EQ(l.size(), star + 3) << l;
            unsigned x = 0;
            for (size_t i = 1; i < star; ++i)
                x ^= (unsigned char)l[i];
            EXPECT_EQ(strtoul(l.substr(star + 1).c_str(), nullptr, 16), x) << l;
            std::vector<std::string> f;
            std::string body = l.substr(7, star - 7);
            // Splits at each comma and keeps empty fields. This matters because satellites with
            // status 1 have no elevation and azimuth, and dropping those fields would spoil the
            // count by fours below.
            for (size_t p = 0;;) {
                size_t c = body.find(',', p);
                f.push_back(body.substr(p, c == std::string::npos ? std::string::npos : c - p));
                if (c == std::string::npos)
                    break;
                p = c + 1;
            }
            EXPECT_EQ(atoi(f[0].c_str()), (int)want) << l;
            EXPECT_EQ(atoi(f[1].c_str()), (int)k + 1) << l;
            EXPECT_EQ(atoi(f[2].c_str()), count) << l;
            // After the three header fields come whole groups of four, and the last sentence is
            // not filled up: for 17 satellites it has 3 + 4 fields and adds one to shown.
            ASSERT_EQ((f.size() - 3) % 4, 0u) << l;
            shown += (int)(f.size() - 3) / 4;
        }
        EXPECT_EQ(shown, count);
    }
}

TEST(NmeaSentences, ZdaLeapSecondAndZone) {
    NMEA_SUBS_DATA d;
    memset(&d, 0, sizeof d);
    // 999 marks the zone as not set, and both zone fields are then empty.
    d.zoneHours = 999;
    // 60000 ms in the minute must print as second 60 and not carry into the next minute, which
    // here would also change the day and the year.
    Msg pps = nmea_nav_pps(16, 12, 31, 23, 59, 60000);  // 23:59:60, a leap second
    char t[64];
    NMEA_encode_zda(pps.data(), t, &d);
    EXPECT_STREQ(t, "$GPZDA,235960.000,31,12,2016,,*59\r\n");
    d.zoneHours = -5;
    d.zoneMinutes = 30;
    NMEA_encode_zda(pps.data(), t, &d);
    EXPECT_STREQ(t, "$GPZDA,235960.000,31,12,2016,-5,30*42\r\n");
}

// ------------------------------------------------------------ dispatch

class NmeaDispatch : public NmeaBus {};

TEST_F(NmeaDispatch, MaskSelectsSentencesInOrder) {
    Msg fix = nmea_nav_fix(fix_ne());
    Msg sats = nmea_nav_sats({{2, 10, 20, 40, 3, false}});
    Msg pps = nmea_nav_pps(26, 1, 2, 3, 4, 5006);
    // Sends the three kinds of message through NMEA_build under one mask and returns the start of
    // each text that reached the host port. Reading the texts empties the port, so one call leaves
    // nothing for the next.
    auto heads = [&](uint16_t mask) {
        NMEASubsData.sentenceMask = mask;
        NMEASubsData.zoneHours = 999;
        NMEA_build(fix.data(), &NMEASubsData);
        NMEA_build(sats.data(), &NMEASubsData);
        NMEA_build(pps.data(), &NMEASubsData);
        std::vector<std::string> h;
        for (auto& t : host.texts())
            h.push_back(t.substr(0, t.find(',')));
        return h;
    };
    // Four bits are set and four sentences come out. The two from the fix message group first, GSV
    // last, because the satellites are posted after the fix.
    EXPECT_EQ(heads(0x1D), (std::vector<std::string>{"$GPGGA", "$GPGSA", "$GPRMC", "$GPGSV"}));
    // Thirteen bits, thirteen sentences. The order is that of the posted messages and, within the
    // fix, DTM goes ahead of the positions. Heads are cut at the first comma, so the proprietary
    // reports all read "$PQLM".
    EXPECT_EQ(heads(0x1FFF), (std::vector<std::string>{"$GPDTM", "$GPGGA", "$GPGLL", "$GPGSA", "$GPRMC", "$GPVTG",
                                                       "$PQLM", "$PQLM", "$PQLM", "$PQLM", "$GPGSV", "$PQLM",
                                                       "$GPZDA"}));
    EXPECT_TRUE(heads(0).empty());
    // Each went to the bus (through the user hook, unchanged) with sender 5
    // and tag 0, and its length word is the text length.
    NMEASubsData.sentenceMask = 0x01;
    NMEA_build(fix.data(), &NMEASubsData);
    std::vector<Msg> sent = host.drain();
    ASSERT_FALSE(sent.empty());
    const Msg& g = sent.back();
    EXPECT_EQ(g[1], 5);
    // text_of stops at the first zero byte, so this would also fail if the length counted a
    // terminator or a padding byte.
    EXPECT_EQ(g[2], text_of(g).size());
}
