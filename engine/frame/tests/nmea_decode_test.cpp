// The $PQLM command decoder: every command of the table with good and bad
// fields, the echo or ERR answer, unknown commands and the user decoder,
// the typed field parser's rules, and the request bookkeeping.
#include "krn_clock.h"
#include "nmea_fixture.h"
#include "qposlib.h"

using namespace nmeatest;

namespace {

std::string err_line(int code) {
    char body[40];
    snprintf(body, sizeof body, "PQLM,ERR,05,%05d,00000", code);
    return sentence(body);
}

typedef std::vector<std::pair<int, uint16_t>> Words;

struct Case {
    const char* body;
    int err;          // 0: accepted
    uint16_t id;      // message the decoder sends (0: none)
    Words words;      // expected words of that message
    bool echoNow;     // echoed at once (the engine does not answer)
};

class NmeaDecode : public NmeaBus {
protected:
    uint16_t in[NMEA_INPUT_WORDS];
    // Decodes the text as read from hosted port `port`.
    void decode(const std::string& text, uint16_t port = 0) {
        QBP_InitQbpMsg(in, NMEA_INPUT_WORDS, QBPMSG_PROTO_NMEA, 1);
        qbp_put_text(in, 3, 2 * (NMEA_INPUT_WORDS - 3), text.c_str());
        in[2] = (uint16_t)(text.size() + 1);
        nmea_set_tag(in, (uint16_t)(port + 1));
        NMEA_decode(in);
    }
    // Decodes a command: its ERR line alone when err is not 0, else one
    // message with those words.
    void expect_answer(const char* body, int err, const Words& words) {
        decode(sentence(body));
        std::vector<Msg> out = sapp.drain();
        std::vector<std::string> texts = host.texts();
        if (err) {
            EXPECT_TRUE(out.empty()) << body;
            EXPECT_EQ(texts, std::vector<std::string>{err_line(err)}) << body;
        } else {
            ASSERT_EQ(out.size(), 1u) << body;
            for (auto& w : words) {
                ASSERT_LT((size_t)w.first, out[0].size()) << body;
                EXPECT_EQ(out[0][w.first], w.second) << body << " word " << w.first;
            }
        }
        memset(NMEA_requests, 0, sizeof NMEA_requests);
        NMEASubsData.flags = NMEA_F_VER_DUE;
    }
};

}  // namespace

TEST_F(NmeaDecode, CommandTable) {
    const Case cases[] = {
        // 1 ASSIST: time of week form, then time and date form.
        {"PQLM,ASSIST,123456789,7", 0, 0x0214, {{3, 0}, {4, 0x075B}, {5, 0xCD15}, {6, 7}}, true},
        {"PQLM,ASSIST,123519.250,230394", 0, 0x0214,
         {{3, 1}, {4, 12}, {5, 35}, {6, 19250}, {7, 23}, {8, 3}, {9, 2094}}, true},
        {"PQLM,ASSIST,12X", 7, 0, {}, false},
        {"PQLM,ASSIST,250000.5,230394", 7, 0, {}, false},  // hour 25, not a count either
        // 2 CORR goes to the user decoder, which refuses.
        {"PQLM,CORR,1", 3, 0, {}, false},
        {"PQLM,RECLAIM", 0, 0x0805, {{2, 1}}, true},
        {"PQLM,STORELGF", 0, 0x0808, {{2, 1}}, true},
        {"PQLM,GETLGF", 0, 0x020B, {{3, 8}, {4, 0x3100}, {6, 20}}, false},
        // 6 START and its restart masks.
        {"PQLM,START,COLD", 0, 0x020B, {{2, 11}, {3, 10}, {4, 0x0201}, {6, 4}, {8, 0x0002}, {9, 0x7E77}}, false},
        {"PQLM,START,CAFE", 0, 0x020B, {{6, 4}, {8, 0}, {9, 0xCAFE}}, false},
        {"PQLM,START,HOT", 0, 0x020B, {{6, 4}, {8, 0}, {9, 0}}, false},
        {"PQLM,START,AUTO", 0, 0x020B, {{6, 4}, {8, 0}, {9, 0}}, false},
        {"PQLM,START", 0, 0x020B, {{6, 4}, {8, 0}, {9, 0}}, false},
        {"PQLM,START,ESPCOLD", 0, 0x020B, {{8, 0x0002}, {9, 0x0E77}}, false},
        {"PQLM,START,BOGUS", 5, 0, {}, false},
        // 7 STOP: no HOT.
        {"PQLM,STOP,FACTORY", 0, 0x020B, {{6, 1}, {8, 0xFFFF}, {9, 0xFF7F}}, false},
        {"PQLM,STOP,NOEPHEWARM", 0, 0x020B, {{6, 1}, {8, 0}, {9, 0x7A02}}, false},
        {"PQLM,STOP,HOT", 5, 0, {}, false},
        // 8 SLEEP: a time between 5 and 89999 seconds, or a mask.
        {"PQLM,SLEEP", 0, 0x020B, {{6, 3}, {8, 0}, {9, 0}, {10, 0}}, false},
        {"PQLM,SLEEP,24,59,59", 0, 0x020B, {{6, 3}, {10, 24}, {11, 59}, {12, 59}}, false},
        {"PQLM,SLEEP,0,0,5", 0, 0x020B, {{6, 3}, {12, 5}}, false},
        {"PQLM,SLEEP,0,0,4", 5, 0, {}, false},
        {"PQLM,SLEEP,0,60,0", 5, 0, {}, false},
        {"PQLM,SLEEP,1F", 0, 0x020B, {{6, 3}, {8, 0}, {9, 0x1F}}, false},
        {"PQLM,SLEEP,ZZ", 5, 0, {}, false},
        {"PQLM,WAKEUP", 0, 0x0801, {{2, 1}}, true},
        // 10 SET: whole sections and mnemonics.
        {"PQLM,SET,03,2,30", 0, 0x020B, {{2, 5}, {3, 3}, {4, 0x2301}, {6, 2}, {7, 30}}, false},
        {"PQLM,SET,02,1", 4, 0, {}, false},
        {"PQLM,SET,00", 1, 0, {}, false},
        {"PQLM,SET,00,0000,0,1000,9600,1D", 0, 0x020B, {{2, 39}, {3, 0}, {4, 0x3301}, {5, 1}, {7, 0}, {8, 1000}}, false},
        {"PQLM,SET,00,0000,1,1000,115200,1D", 5, 0, {}, false},
        {"PQLM,SET,00,0000,200,0,115200,1D", 5, 0, {}, false},
        {"PQLM,CONFIG,00,0000,-1,1000,9600,1D", 5, 0, {}, false},
        {"PQLM,SET,SBAS,ON", 0, 0x020B, {{2, 19}, {3, 11}, {4, 0x2303}, {5, 0x0C01}, {18, 1}}, false},
        {"PQLM,SET,SBAS,MAYBE", 1, 0, {}, false},
        {"PQLM,SET,NAVMODE,PEDESTRIAN", 0, 0x020B, {{5, 0x0001}, {6, 0}}, false},
        {"PQLM,SET,NAVMODE,VEHICLE", 0, 0x020B, {{5, 0x0001}, {6, 1}}, false},
        {"PQLM,SET,2D,1F,-3,4,5", 0, 0x020B, {{5, 0x0104}, {7, 0x1F}, {8, 0xFFFD}, {9, 4}, {10, 5}}, false},
        {"PQLM,SET,AEUI,ab", 0, 0x020B, {{5, 0x0801}, {14, 0xAB}}, false},
        {"PQLM,SET,TRACKERDC,OFF", 0, 0x020B, {{5, 0x0901}, {15, 0}}, false},
        {"PQLM,SET,RTCCALIB,ON", 0, 0x020B, {{2, 5}, {3, 29}, {4, 0x2303}, {5, 0x0001}, {6, 1}}, false},
        {"PQLM,SET,ACQDC,ON", 0, 0x020B, {{5, 0x0A01}, {16, 1}}, false},
        {"PQLM,SET,BOGUS,1", 1, 0, {}, false},
        {"PQLM,SET,01,1,2,3,4,5,6,7,-8,9", 0, 0x020B, {{2, 13}, {3, 1}, {6, 1}, {13, 0xFFF8}, {14, 9}}, false},
        {"PQLM,SET,01,1,2", 5, 0, {}, false},
        {"PQLM,SET,16,3", 0, 0x020B, {{3, 16}, {6, 3}, {7, 0}}, false},
        {"PQLM,SET,29,1,2", 0, 0x020B, {{3, 29}, {6, 1}, {7, 2}}, false},
        {"PQLM,SET,18,-1,2,3,4,5,6,7", 0, 0x020B, {{3, 18}, {6, 0xFFFF}, {7, 0xFFFF}, {8, 2}, {13, 7}}, false},
        // 11 CONFIG.
        {"PQLM,CONFIG,03,2,30", 0, 0x020B, {{4, 0x2101}, {6, 2}}, false},
        {"PQLM,CONFIG,ANT,3", 0, 0x020B, {{3, 11}, {4, 0x2103}, {5, 0x0701}, {13, 3}}, false},
        {"PQLM,CONFIG,10,4,1F", 0, 0x020B, {{3, 10}, {4, 0x2101}, {6, 4}, {7, 0x1F}}, false},
        // 12 GETCONFIG.
        {"PQLM,GETCONFIG,00", 0, 0x020B, {{2, 4}, {3, 0}, {4, 0x3100}, {5, 1}, {6, 36}}, false},
        {"PQLM,GETCONFIG,00,00", 0, 0x020B, {{5, 1}, {6, 36}}, false},
        // Ports at or beyond the hosted ones (one here): refused.
        {"PQLM,GETCONFIG,00,01", 5, 0, {}, false},
        {"PQLM,GETCONFIG,00,99", 5, 0, {}, false},
        {"PQLM,GETCONFIG,28", 0, 0x020B, {{3, 28}, {5, 0}, {6, 6}}, false},
        {"PQLM,GETCONFIG,02", 4, 0, {}, false},
        {"PQLM,GETCONFIG,9", 1, 0, {}, false},
        {"PQLM,GETCONFIG,00,1", 1, 0, {}, false},
        {"PQLM,VERSION", 0, 0x020B, {{3, 9}, {4, 0x3100}, {6, 58}}, false},
        // 14 LGF, 15 ESP, 16 PVT, 17 INTNAV.
        {"PQLM,LGF,0.5,-1.25,100,7,604799", 0, 0x020B,
         {{2, 19}, {3, 7}, {4, 0x2201}, {18, 7}, {20, 0x0009}, {21, 0x3A7F}}, true},
        {"PQLM,LGF,0.5,x", 5, 0, {}, false},
        {"PQLM,ESP,SEED,ON", 0, 0x021C, {{2, 3}, {3, 1}}, true},
        {"PQLM,ESP,SEED,OFF", 0, 0x021C, {{3, 0}}, true},
        {"PQLM,ESP,STATUS", 0, 0x0812, {{2, 1}}, false},
        {"PQLM,ESP,SEED", 5, 0, {}, false},
        {"PQLM,PVT,ON", 0, 0x020B, {{3, 10}, {4, 0x0201}, {6, 10}, {9, 0}}, false},
        {"PQLM,PVT,OFF,WARM", 0, 0x020B, {{6, 11}, {9, 0x0202}}, false},
        {"PQLM,PVT,GETSTATUS", 0, 0x020B, {{3, 10}, {4, 0x3100}, {6, 8}}, false},
        {"PQLM,PVT,ON,HOT", 5, 0, {}, false},
        {"PQLM,PVT,MAYBE", 5, 0, {}, false},
        {"PQLM,INTNAV,1,60,2,3", 0, 0x020B, {{2, 9}, {3, 28}, {4, 0x2001}, {6, 1}, {8, 0}, {9, 60}, {10, 2}, {11, 3}}, true},
        {"PQLM,INTNAV,a", 5, 0, {}, false},
        {"PQLM,TDC", 0, 0, {}, true},
        // Not a command.
        {"PQLM,FOO", 3, 0, {}, false},
        {"PQLM,", 3, 0, {}, false},
        {"GPGGA,1", 2, 0, {}, false},
    };
    for (const Case& c : cases) {
        std::string s = sentence(c.body);
        decode(s);
        std::vector<Msg> out = sapp.drain();
        std::vector<std::string> texts = host.texts();
        if (c.err) {
            EXPECT_TRUE(out.empty()) << c.body;
            EXPECT_EQ(texts, std::vector<std::string>{err_line(c.err)}) << c.body;
            EXPECT_EQ(NMEA_get_request(1), nullptr) << c.body;
            continue;
        }
        if (c.id == 0) {
            EXPECT_TRUE(out.empty()) << c.body;
        } else {
            ASSERT_EQ(out.size(), c.id == 0x0801 ? 2u : 1u) << c.body;
            EXPECT_EQ(out[0][0], c.id) << c.body;
            EXPECT_EQ(out[0][1], (1u << 13) | 5u) << c.body;  // tag of the command, sender 5
            for (auto& w : c.words) {
                ASSERT_LT((size_t)w.first, out[0].size()) << c.body;
                EXPECT_EQ(out[0][w.first], w.second) << c.body << " word " << w.first;
            }
        }
        if (c.echoNow) {
            EXPECT_EQ(texts, std::vector<std::string>{s}) << c.body;
            EXPECT_EQ(NMEA_get_request(1), nullptr) << c.body;
        } else {
            EXPECT_TRUE(texts.empty()) << c.body;
            EXPECT_NE(NMEA_get_request(1), nullptr) << c.body;  // echoed when the engine answers
        }
        memset(NMEA_requests, 0, sizeof NMEA_requests);
        NMEASubsData.flags = NMEA_F_VER_DUE;
    }
}

TEST_F(NmeaDecode, LgfDoublesAndFlags) {
    decode(sentence("PQLM,LGF,0.5,-1.25,100,7,604799"));
    auto out = sapp.drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(QPOSLIB_DBL_qbp2dbl(&out[0][6]), 0.5);
    EXPECT_EQ(QPOSLIB_DBL_qbp2dbl(&out[0][9]), -1.25);
    EXPECT_EQ(QPOSLIB_DBL_qbp2dbl(&out[0][12]), 100.0);
    // Version asked sets 0x0010; START sets the engine-busy flag.
    decode(sentence("PQLM,GETCONFIG,09"));
    EXPECT_TRUE(NMEASubsData.flags & NMEA_F_VER_ASKED);
    EXPECT_FALSE(NMEASubsData.flags & NMEA_F_BUSY);
    decode(sentence("PQLM,STOP,BOGUS"));
    EXPECT_FALSE(NMEASubsData.flags & NMEA_F_BUSY);  // refused: not busy
    decode(sentence("PQLM,SLEEP"));
    EXPECT_TRUE(NMEASubsData.flags & NMEA_F_BUSY);
}

TEST_F(NmeaDecode, FramingErrorsAndUserDecoder) {
    // Bad checksum, no "$", "cc" skipping the check.
    decode("$PQLM,RECLAIM*00\r\n");
    EXPECT_EQ(host.texts(), std::vector<std::string>{err_line(6)});
    decode("PQLM,RECLAIM*71\r\n");
    EXPECT_EQ(host.texts(), std::vector<std::string>{err_line(6)});
    decode("$PQLM,RECLAIM*71 \r\n");
    EXPECT_EQ(host.texts(), std::vector<std::string>{err_line(6)});
    decode("$PQLM,RECLAIM*cc\r\n");
    EXPECT_EQ(host.texts(), std::vector<std::string>{"$PQLM,RECLAIM*cc\r\n"});
    EXPECT_EQ(sapp.drain().size(), 1u);
    // The user decoder takes its NMEACFG sentence once the command is
    // enabled: nothing is answered and the request is freed. A foreign
    // sentence and an unknown $PQLM command stay refused.
    KSF_CfgSetString("Kavex:NmeaOutputRateCommand", "1");
    USER_protocol_init(0);
    decode(sentence("NMEACFG,1,1,5,1"));
    EXPECT_TRUE(host.texts().empty());
    EXPECT_EQ(NMEA_get_request(1), nullptr);
    EXPECT_EQ(USER_nmea_GSV_int, 5u);
    decode(sentence("GPXYZ,1"));
    EXPECT_EQ(host.texts(), std::vector<std::string>{err_line(2)});
    decode(sentence("PQLM,NMEACFG,1,1,5,1"));
    EXPECT_EQ(host.texts(), std::vector<std::string>{err_line(3)});
}

TEST_F(NmeaDecode, DestructiveCommandRefusedWhenMalformed) {
    // A factory reset with a damaged keyword or checksum sends nothing.
    for (const std::string& s : {sentence("PQLM,STOP,FACTOR"), sentence("PQLM,START,FACTORYX"),
                                 std::string("$PQLM,STOP,FACTORY*00\r\n")}) {
        decode(s);
        EXPECT_TRUE(sapp.drain().empty()) << s;
        auto t = host.texts();
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].substr(0, 10), "$PQLM,ERR,") << s;
    }
    EXPECT_FALSE(NMEASubsData.flags & NMEA_F_BUSY);
}

// Every integer field is checked whole before it is narrowed to its words:
// a value that fits neither as a signed nor as an unsigned number of the
// field's width refuses the command; the largest values that fit pass.
TEST_F(NmeaDecode, IntegerFieldsOutOfRangeAreRefused) {
    const struct {
        const char* body;
        int err;      // 0: accepted
        Words words;  // of the message sent when accepted
    } cases[] = {
        // SLEEP: hours, minutes, seconds ("i"), or a mask ("X").
        {"PQLM,SLEEP,65536,0,5", 5, {}},
        {"PQLM,SLEEP,0,65536,5", 5, {}},
        {"PQLM,SLEEP,0,0,65541", 5, {}},
        {"PQLM,SLEEP,100000005", 5, {}},
        {"PQLM,SLEEP,FFFFFFFF", 0, {{8, 0xFFFF}, {9, 0xFFFF}}},
        // START, STOP, PVT: the restart mask ("X").
        {"PQLM,START,100000000", 5, {}},
        {"PQLM,STOP,1FFFFFFFF", 5, {}},
        {"PQLM,PVT,ON,100000000", 5, {}},
        {"PQLM,START,FFFFFFFF", 0, {{8, 0xFFFF}, {9, 0xFFFF}}},
        // SET and CONFIG of whole sections.
        {"PQLM,SET,00,10000,0,4800,115200,1D", 5, {}},
        {"PQLM,SET,00,0000,65536,4800,115200,1D", 5, {}},
        {"PQLM,SET,00,0000,0,70000,115200,1D", 5, {}},
        {"PQLM,SET,00,0000,0,4800,4294967296,1D", 5, {}},
        {"PQLM,SET,00,0000,0,4800,-2147483649,1D", 5, {}},
        {"PQLM,SET,00,0000,0,4800,115200,1D,100000000", 5, {}},
        {"PQLM,SET,00,FFFF,0,65535,4294967295,FFFFFFFF", 0,
         {{6, 0xFFFF}, {8, 0xFFFF}, {10, 0xFFFF}, {11, 0xFFFF}, {12, 0xFFFF}, {13, 0xFFFF}}},
        {"PQLM,SET,00,0000,0,4800,-2147483648,1D", 0, {{10, 0x8000}, {11, 0}}},
        {"PQLM,CONFIG,01,65536,0,0,0,0,0,0,0,0", 5, {}},
        {"PQLM,CONFIG,01,0,0,0,0,0,0,0,-32769,0", 5, {}},
        {"PQLM,SET,03,65538,30", 5, {}},
        {"PQLM,SET,03,-32769,30", 5, {}},
        {"PQLM,SET,03,2,99999999999999999999", 5, {}},
        {"PQLM,SET,03,65535,-32768", 0, {{6, 0xFFFF}, {7, 0x8000}}},
        {"PQLM,SET,10,65540,1", 5, {}},
        {"PQLM,SET,10,4,10000", 5, {}},
        {"PQLM,SET,11,0,10000,0,0,0,0,0,0,0,0,0,0,0,0,0,0", 5, {}},
        {"PQLM,SET,11,0,0,0,0,0,0,0,65536,0,0,0,0,0,0,0,0", 5, {}},
        {"PQLM,SET,13,65536,0,0,6378137,0.003,ABC,0", 5, {}},
        {"PQLM,SET,13,0,0,0,6378137,0.003,ABC,65536", 5, {}},
        {"PQLM,SET,16,65536", 5, {}},
        {"PQLM,SET,17,1,1,65536,0", 5, {}},
        {"PQLM,SET,18,4294967296,0,0,0,0,0,0", 5, {}},
        {"PQLM,SET,18,0,0,0,0,0,0,65536", 5, {}},
        {"PQLM,SET,28,65536,1,0,0", 5, {}},
        {"PQLM,SET,28,1,4294967296,0,0", 5, {}},
        {"PQLM,SET,28,1,1,0,65536", 5, {}},
        {"PQLM,SET,29,65536,1", 5, {}},
        // Mnemonics: refused arguments answer 1.
        {"PQLM,SET,ANT,65536", 1, {}},
        {"PQLM,SET,ANT,-32769", 1, {}},
        {"PQLM,SET,AEUI,10000", 1, {}},
        {"PQLM,SET,2D,10000,1,1,1", 1, {}},
        {"PQLM,SET,2D,1,1,1,65536", 1, {}},
        {"PQLM,SET,AEUI,FFFF", 0, {{14, 0xFFFF}}},
        // LGF, INTNAV, ASSIST.
        {"PQLM,LGF,48.1,11.5,500,65536,100", 5, {}},
        {"PQLM,LGF,48.1,11.5,500,2100,4294967296", 5, {}},
        {"PQLM,INTNAV,65536,1,2,3", 5, {}},
        {"PQLM,INTNAV,1,4294967296,2,3", 5, {}},
        {"PQLM,INTNAV,1,1,2,65536", 5, {}},
        {"PQLM,ASSIST,4294967296,7", 7, {}},
        {"PQLM,ASSIST,123,65536", 7, {}},
        {"PQLM,ASSIST,4294967295,65535", 0, {{4, 0xFFFF}, {5, 0xFFFF}, {6, 0xFFFF}}},
    };
    for (const auto& c : cases)
        expect_answer(c.body, c.err, c.words);
}

// A numeric field is a number as written: a sign without digits, or an
// empty field where the type wants digits (hexadecimal, 32-bit, decimal
// fraction), refuses the command as a malformed field does. Only the
// 16-bit decimal field reads an empty field as 0.
TEST_F(NmeaDecode, FieldsThatAreNoNumberAreRefused) {
    const struct {
        const char* body;
        int err;      // 0: accepted
        Words words;  // of the message sent when accepted
    } cases[] = {
        // Restart and sleep masks ("X").
        {"PQLM,START,", 5, {}},
        {"PQLM,STOP,", 5, {}},
        {"PQLM,PVT,ON,", 5, {}},
        {"PQLM,SLEEP,", 5, {}},
        {"PQLM,START,,COLD", 5, {}},
        // Sleep time ("i"): a sign alone is no number.
        {"PQLM,SLEEP,-,0,5", 5, {}},
        {"PQLM,SLEEP,0,-,5", 5, {}},
        {"PQLM,SLEEP,0,0,5", 0, {{10, 0}, {11, 0}, {12, 5}}},
        // Port configuration: "x", "l" and the "X" list.
        {"PQLM,SET,00,,0,4800,115200,1D", 5, {}},
        {"PQLM,SET,00,0000,0,4800,,1D", 5, {}},
        {"PQLM,SET,00,0000,0,4800,115200,", 5, {}},
        {"PQLM,SET,00,0000,0,4800,115200,1D,", 5, {}},
        {"PQLM,SET,00,0000,,4800,115200,1D", 0, {{7, 0}, {8, 4800}}},   // "i": empty is 0
        // Decimal fractions ("f").
        {"PQLM,SET,17,,1,120,600", 5, {}},
        {"PQLM,SET,17,-,1,120,600", 5, {}},
        {"PQLM,SET,17,.,1,120,600", 5, {}},
        {"PQLM,SET,17,-.,1,120,600", 5, {}},
        {"PQLM,SET,17,5.,.5,120,600", 0, {{12, 120}, {13, 600}}},
        {"PQLM,LGF,,11.5,500,7,604799", 5, {}},
        {"PQLM,LGF,48.1,11.5,500,7,", 5, {}},
        // 16-bit decimals ("i") and 32-bit ones ("l").
        {"PQLM,SET,03,-,30", 5, {}},
        {"PQLM,SET,03,,30", 0, {{6, 0}, {7, 30}}},
        {"PQLM,INTNAV,1,,2,3", 5, {}},
        {"PQLM,INTNAV,1,-,2,3", 5, {}},
        {"PQLM,ASSIST,,7", 7, {}},
        {"PQLM,ASSIST,-,7", 7, {}},
        // Mnemonics.
        {"PQLM,SET,AEUI,", 1, {}},
        {"PQLM,SET,ANT,-", 1, {}},
        {"PQLM,SET,2D,,1,1,1", 1, {}},
    };
    for (const auto& c : cases)
        expect_answer(c.body, c.err, c.words);
}

TEST_F(NmeaDecode, PortConfigurationSetMarksTheSwitch) {
    // One option word: the second is cleared, the request completes the switch.
    decode(sentence("PQLM,SET,00,0000,0,4800,115200,1D"));
    auto out = sapp.drain();
    ASSERT_EQ(out.size(), 1u);
    const Msg& m = out[0];
    EXPECT_EQ(m[2], 39);
    EXPECT_EQ(m[4], 0x3301);
    EXPECT_EQ(m[5], 1);  // port index 0 + 1
    EXPECT_EQ(m[8], 4800);
    EXPECT_EQ(qbp_get32(m.data(), 10), 115200u);
    EXPECT_EQ(qbp_get32(m.data(), 12), 0x1Du);
    EXPECT_EQ(qbp_get32(m.data(), 14), 0u);
    NMEA_REQUEST* r = NMEA_get_request(1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->state, NMEA_REQ_PENDING | NMEA_REQ_SET | NMEA_REQ_SWITCH | 1);
    // The storage answer echoes the command and completes the switch.
    uint16_t ans[40] = {0x020C, (1u << 13) | 7, 37, 0, 1, 1};
    SubsNMEATask(ans);
    EXPECT_EQ(host.texts(), std::vector<std::string>{sentence("PQLM,SET,00,0000,0,4800,115200,1D")});
    // The switch completion: an immediate read of port-configuration entry
    // 1, sent from the NMEA bus port to the storable application.
    auto done = sapp.drain();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], (Msg{0x020B, 5, 3, 0, 0x8000, 1}));
    // No option word, or fifteen: field error.
    decode(sentence("PQLM,SET,00,0000,0,4800,115200"));
    EXPECT_EQ(host.texts(), std::vector<std::string>{err_line(5)});
    decode(sentence("PQLM,SET,00,0000,0,4800,115200,1,2,3,4,5,6,7,8,9,A,B,C,D,E,F"));
    EXPECT_EQ(host.texts(), std::vector<std::string>{err_line(5)});
    decode(sentence("PQLM,SET,00,0000,0,4800,115200,1,2,3,4,5,6,7,8,9,A,B,C,D,E"));
    EXPECT_EQ(sapp.drain().size(), 1u);
}

TEST_F(NmeaDecode, TdcToggleSubscribesDebugData) {
    decode(sentence("PQLM,TDC"));
    EXPECT_TRUE(NMEASubsData.flags & NMEA_F_TDC);
    EXPECT_NE(QBP_route[qbp_id_index(QBPMSG_DEBUG_DATA)] & (1u << 5), 0u);
    decode(sentence("PQLM,TDC"));
    EXPECT_FALSE(NMEASubsData.flags & NMEA_F_TDC);
    EXPECT_EQ(QBP_route[qbp_id_index(QBPMSG_DEBUG_DATA)] & (1u << 5), 0u);
    EXPECT_EQ(host.texts(), (std::vector<std::string>{sentence("PQLM,TDC"), sentence("PQLM,TDC")}));
}

TEST(NmeaPutData, Rules) {
    struct {
        const char* in;
        const char* types;
        int rc;
        std::vector<uint16_t> words;
    } cases[] = {
        {"12,-3*", "ii", 0, {12, 0xFFFD}},
        {",*", "ii", 0, {0, 0}},                     // empty fields read 0
        {"-*", "i", -1, {}},                         // a sign alone is no number
        {"*", "l", -1, {}},                          // other types need a digit
        {"-*", "l", -1, {}},
        {"*", "x", -1, {}},
        {"*", "X", -1, {}},
        {",1*", "Xi", -1, {}},
        {"*", "f", -1, {}},
        {"-*", "f", -1, {}},
        {".*", "f", -1, {}},
        {"-.*", "f", -1, {}},
        {"12*", "ii", -5, {}},                       // a field missing
        {"1,2,3*", "ii", -4, {}},                    // text goes on
        {"12a,3*", "ii", -5, {}},
        {"-70000*", "l", 0, {0xFFFE, 0xEE90}},
        {"65535,-32768*", "ii", 0, {0xFFFF, 0x8000}},  // whole value checked, then narrowed
        {"65536*", "i", -1, {}},
        {"-32769*", "i", -1, {}},
        {"4294967295*", "l", 0, {0xFFFF, 0xFFFF}},
        {"4294967296*", "l", -1, {}},
        {"-2147483649*", "l", -1, {}},
        {"10000*", "x", -1, {}},
        {"100000000*", "X", -1, {}},
        {"dead,BEEF0001*", "xX", 0, {0xDEAD, 0xBEEF, 0x0001}},
        {"1,2*", "iz", -4, {}},                      // "z" takes no input
        {"5*", "iz", 0, {5, 0x7777}},                // skipped word left as it was
        {"1,2*", "X*3", 0, {0, 1, 0, 2, 0, 0}},      // short list: next slot cleared
        {"1,2,3,4*", "X*3", -1, {}},                 // more than the count
        {"4807.0380,N*", "a", 0, {}},
        {"9100.0000,N*", "a", -1, {}},
        {"4860.0000,N*", "a", -1, {}},
        {"4807.038,N*", "a", -1, {}},                // exactly four decimals
        {"01131.0000,W*", "o", 0, {}},
        {"18000.0001,E*", "o", -1, {}},
        {"235959.5*", "t", 0, {23, 59, 59500}},
        {"120000.123456*", "t", 0, {12, 0, 123}},
        {"240000*", "t", -1, {}},
        {"311299*", "e", 0, {31, 12, 99}},
        {"001399*", "e", -1, {}},
        {"ABC*", "s4", 0, {0x4142, 0x4300}},
        {"ABCD*", "s4", 0, {0x4142, 0x4300}},        // the 4th character is dropped
        {"ABCDE*", "s4", -5, {}},
        {"1*", "q", -1, {}},
    };
    for (auto& c : cases) {
        uint16_t out[8] = {0x7777, 0x7777, 0x7777, 0x7777, 0x7777, 0x7777, 0x7777, 0x7777};
        const char* p = c.in;
        EXPECT_EQ(put_data(&p, c.types, out, 8), c.rc) << c.in << " " << c.types;
        for (size_t i = 0; i < c.words.size(); ++i)
            EXPECT_EQ(out[i], c.words[i]) << c.in << " " << c.types << " word " << i;
    }
    uint16_t w[3];
    const char* p = "4807.0380,N*";
    ASSERT_EQ(put_data(&p, "a", w, 3), 0);
    EXPECT_NEAR(QPOSLIB_DBL_qbp2dbl(w), 48 + 7.038 / 60, 1e-7);
    p = "01131.0000,W*";
    ASSERT_EQ(put_data(&p, "o", w, 3), 0);
    EXPECT_NEAR(QPOSLIB_DBL_qbp2dbl(w), -(11 + 31.0 / 60), 1e-7);
    // The destination's length is respected.
    uint16_t small[2] = {0, 0};
    p = "1,2,3*";
    EXPECT_EQ(put_data(&p, "iii", small, 2), -1);
    p = "1,2*";
    EXPECT_EQ(put_data(&p, "X*4", small, 2), -1);
    uint16_t v = 0;
    const char* g = "12x";
    EXPECT_EQ(GetNumber(&g, &v, 2), 0);
    EXPECT_EQ(v, 12);
    EXPECT_EQ(GetNumber(&g, &v, 1), -1);
    EXPECT_EQ(*g, '\0');  // the bad character was consumed
    const char* big = "65536";
    EXPECT_EQ(GetNumber(&big, &v, 5), -1);  // does not fit the word
    const char* top = "65535";
    EXPECT_EQ(GetNumber(&top, &v, 5), 0);
    EXPECT_EQ(v, 65535);
}

TEST_F(NmeaDecode, RequestsPerPortAndReuse) {
    // One hosted port: eight request records, one per input buffer.
    ASSERT_EQ(NMEA_request_count(), 8);
    decode(sentence("PQLM,GETCONFIG,03"));
    decode(sentence("PQLM,GETCONFIG,29"));
    sapp.drain();
    // An answer goes to the oldest request of its tag that asked for its
    // section: the section-29 data answers the second command, whose answer
    // then waits behind the first.
    uint16_t a29[16] = {0x020C, (1u << 13) | 7, 11, 29, 0, 0, 1, 2};
    SubsNMEATask(a29);
    EXPECT_TRUE(host.texts().empty());
    NMEA_REQUEST* first = NMEA_get_request(1);
    ASSERT_NE(first, nullptr);  // the first still waits
    // A written status answers no read.
    uint16_t w3[16] = {0x020C, (1u << 13) | 7, 3, 3, 1, 0};
    SubsNMEATask(w3);
    EXPECT_TRUE(host.texts().empty());
    EXPECT_EQ(NMEA_get_request(1), first);
    // Six more commands take the free records; the waiting one is kept
    // until every record is in use, then it is the one given up and the
    // answer held behind it goes out.
    const char* more[] = {"01", "11", "13", "17", "18", "28"};
    for (const char* sec : more)
        decode(sentence(std::string("PQLM,GETCONFIG,") + sec));
    EXPECT_TRUE(host.texts().empty());
    char text[140];
    qbp_copy_text(text, sizeof text, first->msg, 3, sizeof text);
    EXPECT_EQ(std::string(text), sentence("PQLM,GETCONFIG,03"));
    decode(sentence("PQLM,GETCONFIG,10"));
    auto t = host.texts();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0], sentence("PQLM,GETCONFIG,29"));
    EXPECT_EQ(t[1].substr(0, 15), "$PQLM,CFG_R,29,");
    qbp_copy_text(text, sizeof text, first->msg, 3, sizeof text);
    EXPECT_EQ(std::string(text), sentence("PQLM,GETCONFIG,10"));
    // The record of the answer sent is free again.
    decode(sentence("PQLM,GETCONFIG,00"));
    // The oldest waiting is now the GETCONFIG of section 01.
    qbp_copy_text(text, sizeof text, NMEA_get_request(1)->msg, 3, sizeof text);
    EXPECT_EQ(std::string(text), sentence("PQLM,GETCONFIG,01"));
    // A port index beyond the hosted port never answers.
    uint16_t b29[16] = {0x020C, (2u << 13) | 7, 11, 29, 0, 0, 1, 2};
    SubsNMEATask(b29);
    EXPECT_TRUE(host.texts().empty());
}

TEST_F(NmeaDecode, AnswersGoToTheRequestsThatAskedForThem) {
    // An ESP status query that waits for the ESP lines does not take the
    // answer of a later read, nor does a written status take a read's.
    decode(sentence("PQLM,ESP,STATUS"));
    decode(sentence("PQLM,SET,03,2,30"));
    decode(sentence("PQLM,GETCONFIG,01"));
    sapp.drain();
    uint16_t a1[20] = {0x020C, (1u << 13) | 7, 13, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    SubsNMEATask(a1);
    // The echo of the written section answers the SET, its acknowledgement
    // then finds nothing more to answer.
    uint16_t u[8] = {0x0403, (1u << 13) | 7, 5, 3, 0, 0, 2, 30};
    SubsNMEATask(u);
    uint16_t w3[8] = {0x020C, (1u << 13) | 7, 3, 3, 0x2301, 0};
    SubsNMEATask(w3);
    // Both answers wait for the status query's, then all go in command order.
    EXPECT_TRUE(host.texts().empty());
    std::vector<uint16_t> esp(42, 0);
    esp[0] = 0x020C;
    esp[1] = (1u << 13) | 7;
    esp[2] = 39;
    esp[3] = 23;
    SubsNMEATask(esp.data());
    auto t = host.texts();
    ASSERT_EQ(t.size(), 6u);
    EXPECT_EQ(t[0], sentence("PQLM,ESP,STATUS"));
    EXPECT_EQ(t[1].substr(0, 15), "$PQLM,ESP,2,1,-");
    EXPECT_EQ(t[2].substr(0, 15), "$PQLM,ESP,2,2,-");
    EXPECT_EQ(t[3], sentence("PQLM,SET,03,2,30"));
    EXPECT_EQ(t[4], sentence("PQLM,GETCONFIG,01"));
    EXPECT_EQ(t[5].substr(0, 15), "$PQLM,CFG_R,01,");
    EXPECT_EQ(NMEA_get_request(1), nullptr);
}

// Commands of two ports interleaved: each port's answers keep the order of
// its own commands, and a port never waits for the other's.
TEST_F(NmeaDecode, EachPortAnswersInTheOrderOfItsOwnCommands) {
    const struct {
        uint16_t port;
        const char* body;
    } cmds[] = {
        {0, "PQLM,GETCONFIG,01"}, {1, "PQLM,GETCONFIG,03"}, {0, "PQLM,RECLAIM"},
        {1, "PQLM,FOO"},          {0, "PQLM,GETCONFIG,02"}, {1, "PQLM,TDC"},
    };
    for (const auto& c : cmds)
        decode(sentence(c.body), c.port);
    sapp.drain();
    EXPECT_TRUE(host.texts().empty());
    // Port 1's read is answered: its three answers go, port 0's still wait.
    uint16_t a3[16] = {0x020C, (2u << 13) | 7, 5, 3, 0, 0, 2, 30};
    SubsNMEATask(a3);
    EXPECT_EQ(host.texts(), (std::vector<std::string>{sentence("PQLM,GETCONFIG,03"), sentence("PQLM,CFG_R,03,02,30"),
                                                      err_line(3), sentence("PQLM,TDC")}));
    // Then port 0's.
    uint16_t a1[20] = {0x020C, (1u << 13) | 7, 13, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    SubsNMEATask(a1);
    auto t = host.texts();
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0], sentence("PQLM,GETCONFIG,01"));
    EXPECT_EQ(t[1].substr(0, 15), "$PQLM,CFG_R,01,");
    EXPECT_EQ(t[2], sentence("PQLM,RECLAIM"));
    EXPECT_EQ(t[3], err_line(4));
    for (const NMEA_REQUEST& r : NMEA_requests)
        EXPECT_EQ(r.state, 0);
}

// A command the engine never answers holds the later answers of its port
// back only so long; then it is given up and they go out.
TEST_F(NmeaDecode, CommandNeverAnsweredIsGivenUpInTime) {
    struct FakeClock {
        FakeClock() { KRN_ClockSetFake(1000); }
        ~FakeClock() { KRN_ClockSetReal(); }
    } clock;
    decode(sentence("PQLM,VERSION"));  // the version section is not valid yet
    decode(sentence("PQLM,GETCONFIG,01"));
    sapp.drain();
    uint16_t a1[20] = {0x020C, (1u << 13) | 7, 13, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    SubsNMEATask(a1);
    EXPECT_TRUE(host.texts().empty());
    uint16_t nothing[3] = {0, 7, 0};
    KRN_ClockAdvance(NMEA_ANSWER_WAIT_MS - 1);
    SubsNMEATask(nothing);
    EXPECT_TRUE(host.texts().empty());
    KRN_ClockAdvance(1);
    SubsNMEATask(nothing);
    auto t = host.texts();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0], sentence("PQLM,GETCONFIG,01"));
    EXPECT_EQ(t[1].substr(0, 15), "$PQLM,CFG_R,01,");
    EXPECT_EQ(NMEA_get_request(1), nullptr);
    // A later answer finds the version command given up; the next command
    // of the port is answered at once.
    decode(sentence("PQLM,TDC"));
    EXPECT_EQ(host.texts(), std::vector<std::string>{sentence("PQLM,TDC")});
}

TEST_F(NmeaDecode, BurstOfCommandsKeepsEachOutput) {
    // Two commands decoded before anybody reads the bus: both arrive whole.
    decode(sentence("PQLM,GETCONFIG,03"));
    decode(sentence("PQLM,RECLAIM"));
    decode(sentence("PQLM,ESP,SEED,ON"));
    auto out = sapp.drain();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0][0], 0x020B);
    EXPECT_EQ(out[0][3], 3);
    EXPECT_EQ(out[1][0], 0x0805);
    EXPECT_EQ(out[2][0], 0x021C);
}
