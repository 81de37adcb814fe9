// NMEA framing and checksum: the checksum against published sentences, the
// acceptance table of input checksums, sentence limits, output-mask bits,
// the OK/ERR lines, and the input and output wrappers on a host port fed
// from memory.
#include "nmea_fixture.h"

using namespace nmeatest;

namespace {

std::string crc_of(const std::string& body) {  // body between "$" and "*"
    unsigned c = 0;
    for (char ch : body)
        c ^= (unsigned char)ch;
    char b[3];
    snprintf(b, sizeof b, "%02X", c);
    return b;
}

}  // namespace

TEST(NmeaChecksum, PublishedSentences) {
    struct {
        const char* s;
        const char* crc;
    } cases[] = {
        {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n", "47"},
        {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n", "6A"},
        {"$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39\r\n", "39"},
        // "!" starts a sentence as well (published AIS sample).
        {"!AIVDM,1,1,,B,177KQJ5000G?tO`K>RA1wUbN0TKH,0*5C\r\n", "5C"},
    };
    for (auto& c : cases) {
        std::string s = c.s;
        EXPECT_EQ(NMEA_check_crc(s.c_str()), 1) << s;
        // add_crc rebuilds the published digits from a placeholder.
        std::string t = s;
        size_t star = t.find('*');
        t[star + 1] = '0';
        t[star + 2] = '0';
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back('\0');
        NMEA_add_crc(buf.data());
        EXPECT_EQ(std::string(buf.data()), s);
        const char* cur = s.c_str();
        uint8_t v = NMEA_calc_crc(&cur);
        EXPECT_EQ(*cur, '*');
        EXPECT_EQ(v, (uint8_t)strtoul(c.crc, nullptr, 16));
    }
}

TEST(NmeaChecksum, EmptyAndUnterminated) {
    const char* e = "";
    EXPECT_EQ(NMEA_calc_crc(&e), 0);
    EXPECT_EQ(*e, '\0');
    const char* d = "$";
    EXPECT_EQ(NMEA_calc_crc(&d), 0);
    EXPECT_EQ(*d, '\0');
    const char* n = "$AB";  // no "*": cursor on the terminator
    EXPECT_EQ(NMEA_calc_crc(&n), 'A' ^ 'B');
    EXPECT_EQ(*n, '\0');
    char none[] = "$GPGGA,1";
    NMEA_add_crc(none);  // nothing to overwrite
    EXPECT_STREQ(none, "$GPGGA,1");
    char cut[] = "$GPGGA,1*0";
    NMEA_add_crc(cut);  // only one place after "*": left alone
    EXPECT_STREQ(cut, "$GPGGA,1*0");
}

TEST(NmeaChecksum, InputAcceptanceTable) {
    // "$PQLM,TDC" sums to 0x7F, "$PQLM,SET,02,1" to 0x5D, "$GPZ" to 0x4D.
    struct {
        const char* s;
        int ok;
    } cases[] = {
        {"$PQLM,TDC*7F\r\n", 1},
        {"$PQLM,TDC*7f\r\n", 1},       // lower case
        {"$PQLM,SET,02,1*5D\r\n", 1},
        {"$PQLM,SET,02,1*5d\r\n", 1},
        {"$GPZ*4d\r\n", 1},
        {"$GPZ*4D\r\n", 1},
        {"$PQLM,TDC*cc\r\n", 1},       // "cc" skips the check
        {"$PQLM,TDC*CC\r\n", 0},       // upper-case CC is a (wrong) sum
        {"$PQLM,SET,02,1*5e\r\n", 0},  // wrong sum in lower case
        {"$PQLM,SET,02,1*D5\r\n", 0},  // swapped digits
        {"$PQLM,SET,02,1*5D \r\n", 0}, // something between checksum and CR LF
        {"$PQLM,SET,02,1*5D\n", 0},    // no CR
        {"$PQLM,SET,02,1*5D\r", 0},    // no LF
        {"$PQLM,SET,02,1*5D\r\nX", 0}, // text after the line feed
        {"$PQLM,SET,02,1*5\r\n", 0},   // one digit
        {"$PQLM,SET,02,1\r\n", 0},     // no checksum
        {"", 0},
        {"$", 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(NMEA_check_crc(c.s), c.ok) << c.s;
}

TEST(NmeaChecksum, MixedCaseRefused) {
    // A sum with two letters needs a byte above 0x7F in the text:
    // "GP\xEA" sums to 0xFD.
    std::string body = "GP\xEA";
    ASSERT_FALSE(body.empty());
    std::string x = crc_of(body);
    std::string up = "$" + body + "*" + x + "\r\n";
    std::string lo = up, m1 = up, m2 = up;
    lo[5] = (char)tolower(lo[5]);
    lo[6] = (char)tolower(lo[6]);
    m1[5] = (char)tolower(m1[5]);
    m2[6] = (char)tolower(m2[6]);
    EXPECT_EQ(NMEA_check_crc(up.c_str()), 1);
    EXPECT_EQ(NMEA_check_crc(lo.c_str()), 1);
    EXPECT_EQ(NMEA_check_crc(m1.c_str()), 0);
    EXPECT_EQ(NMEA_check_crc(m2.c_str()), 0);
}

TEST(NmeaText, BeginEndPositionsAndMask) {
    const char* t = "xx$GPGGA*00\r\n";
    EXPECT_EQ(NMEA_get_begin_pos(t, 128), t + 2);
    EXPECT_EQ(NMEA_get_begin_pos(t, 2), nullptr);
    const char* bang = "ab!c";
    EXPECT_EQ(NMEA_get_begin_pos(bang, 128), bang + 2);
    EXPECT_EQ(NMEA_get_begin_pos("abc", 128), nullptr);
    EXPECT_EQ(NMEA_get_end_pos(t, 128), t + 12);
    EXPECT_EQ(NMEA_get_end_pos(t, 12), nullptr);
    EXPECT_EQ(NMEA_get_end_pos("$GPGGA\r\n", 128), nullptr);  // no "*" before the line feed
    struct {
        const char* s;
        uint16_t bit;
    } masks[] = {
        {"$GPGGA,", 0x0001}, {"$GPGLL,", 0x0002}, {"$GPGSA,", 0x0004}, {"$GPGSV,", 0x0008},
        {"$GPRMC,", 0x0010}, {"$GPVTG,", 0x0020}, {"$GPZDA,", 0x0040}, {"$GPDTM,", 0x0080},
        {"$PQLM,FOM,1", 0x0100}, {"$PQLM,CLKOFFSET,", 0x0400}, {"$PQLM,SDB,GPS", 0x0800},
        {"$PQLM,AGC,1", 0x1000}, {"$PQLM,QUAL,", 0}, {"$PQLM,TDC,", 0}, {"$PQLM,CFG_R,", 0},
        {"$PQLM,OK,", 0}, {"$PQLM,ERR,", 0}, {"$PQLM,FOM", 0}, {"$GPGG", 0}, {"", 0},
    };
    for (auto& m : masks)
        EXPECT_EQ(NMEA_calc_mask(m.s), m.bit) << m.s;
}

TEST(NmeaText, OkAndErrLines) {
    char b[40];
    NMEA_encode_err(b, 5, 3, 0);
    EXPECT_STREQ(b, ("$PQLM,ERR,05,00003,00000*" + crc_of("PQLM,ERR,05,00003,00000") + "\r\n").c_str());
    EXPECT_EQ(strlen(b), 29u);
    NMEA_encode_err(b, 0x45, 65535, 12);  // first & 0x3F
    EXPECT_STREQ(b, ("$PQLM,ERR,05,65535,00012*" + crc_of("PQLM,ERR,05,65535,00012") + "\r\n").c_str());
    NMEA_encode_ok(b, 7, 513);
    EXPECT_STREQ(b, ("$PQLM,OK,07,00513*" + crc_of("PQLM,OK,07,00513") + "\r\n").c_str());
    uint16_t m[NMEA_W_CMDOUT];
    QBP_InitQbpMsg(m, NMEA_W_CMDOUT, 0x020B, 5);
    nmea_set_tag(m, 3);
    NMEA_encode_error(m, NMEA_W_CMDOUT, 6);
    EXPECT_EQ(m[0], 0x0301);
    EXPECT_EQ(m[1], (3u << 13) | 5u);
    EXPECT_EQ(m[2], 29);
    EXPECT_EQ(text_of(Msg(m, m + NMEA_W_CMDOUT)), "$PQLM,ERR,05,00006,00000*" + crc_of("PQLM,ERR,05,00006,00000") + "\r\n");
}

// ------------------------------------------------------------ wrappers

class NmeaWrapper : public NmeaBus {
protected:
    NMEA_CONTEXT ctx[2];
    alignas(8) uint8_t area[COM_INPUT_AREA_BYTES];
    QPOS_COM_PORT* port = nullptr;
    void SetUp() override {
        NmeaBus::SetUp();
        memset(area, 0xAA, sizeof area);
        port = qbp_com_open(0);
        NMEA_proto_init(&ctx[0], &nmea.port, 1, 0);
        NMEA_proto_init(&ctx[1], &nmea.port, 20, 1);
        nmea.drain();
    }
    void TearDown() override {
        qbp_com_close(port);
        NmeaBus::TearDown();
    }
    // Feeds the bytes and offers them to the input wrapper as the reader
    // task does; returns the results of the wrapper for each first octet.
    std::vector<int> read(const std::string& bytes, NMEA_CONTEXT* c = nullptr) {
        if (!c)
            c = &ctx[0];
        bus_com_feed(0, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        std::vector<int> r;
        for (;;) {
            uint8_t b[2] = {0, 0};
            if (qbp_com_read(port, b, 1, 0) != 0)
                break;
            r.push_back(NMEA_receive_msg(c, b[0], area, port));
        }
        return r;
    }
};

TEST_F(NmeaWrapper, SentencePostedWithTagSenderAndLength) {
    std::string gga = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n";
    EXPECT_EQ(read(gga), std::vector<int>{0});
    auto got = nmea.drain();  // the subsystem subscribed 0x0301
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][0], 0x0301);
    EXPECT_EQ(got[0][1], (1u << 13) | 1u);  // tag port 0 + 1, sender bus port 1
    EXPECT_EQ(got[0][2], gga.size() + 1);   // characters and the terminator
    EXPECT_EQ(text_of(got[0]), gga);
    // Second port: tag 2, sender 20.
    EXPECT_EQ(read("$PQLM,TDC*7F\r\n", &ctx[1]), std::vector<int>{0});
    got = nmea.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][1], (2u << 13) | 20u);
}

TEST_F(NmeaWrapper, FramingTable) {
    std::string s126 = "$" + std::string(125, 'A') + "\r\n";  // 128 with the LF
    std::string s127 = "$" + std::string(126, 'A') + "\r\n";  // 129
    struct {
        std::string in;
        std::vector<int> results;
        std::vector<std::string> posted;
    } cases[] = {
        {s126, {0}, {s126}},
        {s127, {0, -1}, {}},  // dropped at the 128th character; the LF left is refused
        {"xy$PQLM,TDC*7F\r\n", {-1, -1, 0}, {"$PQLM,TDC*7F\r\n"}},
        {"$AB$PQLM,VERSION*76\r\n", {0}, {"$PQLM,VERSION*76\r\n"}},  // "$" restarts
        {"$GPGGA\n", {0}, {"$GPGGA\n"}},  // framing ends at LF; the checksum is the decoder's
    };
    for (auto& c : cases) {
        EXPECT_EQ(read(c.in), c.results) << c.in;
        std::vector<std::string> t;
        for (auto& m : nmea.drain())
            t.push_back(text_of(m));
        EXPECT_EQ(t, c.posted) << c.in;
    }
}

TEST_F(NmeaWrapper, EightRotatingInputBuffers) {
    // Messages travel by pointer: eight sentences read before anybody looks
    // at the bus all stay intact; the ninth takes the first buffer again.
    std::vector<std::string> sent;
    for (int i = 0; i < 8; ++i) {
        sent.push_back("$PQLM,X" + std::to_string(i) + "*cc\r\n");
        read(sent.back());
    }
    std::vector<std::string> got;
    for (auto& m : nmea.drain())
        got.push_back(text_of(m));
    EXPECT_EQ(got, sent);
    EXPECT_EQ(ctx[0].inIndex, 0);
    read("$PQLM,Y*cc\r\n");
    EXPECT_EQ(text_of(Msg(reinterpret_cast<uint16_t*>(area), reinterpret_cast<uint16_t*>(area) + NMEA_INPUT_WORDS)),
              "$PQLM,Y*cc\r\n");
    EXPECT_EQ(ctx[0].inIndex, 1);
    nmea.drain();
}

TEST_F(NmeaWrapper, NonDollarTracedUnderNmeaTrace) {
    Trace_LogLevel |= TRACE_NMEA;
    EXPECT_EQ(NMEA_receive_msg(&ctx[0], 'x', area, port), -1);
    EXPECT_NE(g_trace.find("NMEA exp 0x24 recv 0x78(x)"), std::string::npos) << g_trace;
}

TEST_F(NmeaWrapper, OutputFirstCrLfThenMaskPerPort) {
    // Port 0 configured with GGA off, port 1 with GGA on.
    uint16_t cfg[14] = {0x0401, 7, 11, 0, 0, 0, 0x0000, 0, 0, 0, 0, 0, 0, 0x001C};
    NMEA_proto_routine(&ctx[0], cfg);
    cfg[7] = 1;
    cfg[13] = 0x001D;
    NMEA_proto_routine(&ctx[1], cfg);
    EXPECT_EQ(ctx[0].sentenceMask, 0x001C);
    EXPECT_EQ(ctx[1].sentenceMask, 0x001D);

    uint16_t gga[NMEA_W_GGA], qual[NMEA_W_QUAL], own[40], other[40];
    nmea_put_msg_text(gga, NMEA_W_GGA, "$GPGGA,1*00\r\n");
    nmea_put_msg_text(qual, NMEA_W_QUAL, "$PQLM,QUAL,1*00\r\n");
    nmea_put_msg_text(own, 40, "$PQLM,TDC*7F\r\n");
    own[1] = 1;  // the port's own input
    nmea_put_msg_text(other, 40, "$PQLM,OK,01,00001*00\r\n");
    nmea_set_tag(other, 2);  // for hosted port 1 only

    EXPECT_EQ(NMEA_send_message(&ctx[0], gga, nullptr, port), 0);
    std::vector<uint8_t> w = bus_com_take_written(0);
    EXPECT_EQ(std::string(w.begin(), w.end()), "\r\n");  // only the first CR LF
    NMEA_send_message(&ctx[0], qual, nullptr, port);
    NMEA_send_message(&ctx[0], own, nullptr, port);
    NMEA_send_message(&ctx[0], other, nullptr, port);
    w = bus_com_take_written(0);
    EXPECT_EQ(std::string(w.begin(), w.end()), "$PQLM,QUAL,1*00\r\n");
    NMEA_send_message(&ctx[1], gga, nullptr, port);
    NMEA_send_message(&ctx[1], other, nullptr, port);
    w = bus_com_take_written(0);
    EXPECT_EQ(std::string(w.begin(), w.end()), "\r\n$GPGGA,1*00\r\n$PQLM,OK,01,00001*00\r\n");
    // A port configured for another protocol gets no masked sentence.
    cfg[6] = 0x0100;
    NMEA_proto_routine(&ctx[1], cfg);
    EXPECT_EQ(ctx[1].sentenceMask, 0);
    NMEA_send_message(&ctx[1], gga, nullptr, port);
    EXPECT_TRUE(bus_com_take_written(0).empty());
}
