// Assistance frames on the host port: bit fields, the frame checks and
// their answers, resynchronisation after damaged frames, and the output
// frames of the assistance subsystem's reports against golden bytes.
#include "assist_fixture.h"

#include "qposlib.h"

using namespace atest;

namespace {

// UTC model payload: A1, A0, tot, WNt, dtLS, WNlsf, DN, dtLSF.
Bytes utc_payload() {
    // A1 is FFFFF0 = -16, A0 is 00000010 = 16, tot 0x90 = 144 and dtLS 0x12 = 18. The named fields
    // fill 13 octets; the one after them is extra, and frames carrying it are still expected to be
    // accepted.
    return {0xFF, 0xFF, 0xF0, 0x00, 0x00, 0x00, 0x10, 0x90, 0x2C, 0x12, 0x8C, 0x03, 0x12, 0x12};
}

QPOS_TASK g_ackTask;
QPOS_MSG_PORT g_ackPort;

// Bus port 5 (the NMEA side) takes the generic acknowledges.
void bind_generic_ack_port() {
    // The port has to be set up and tied to the bus port before the subscription is sent, because
    // acknowledges are routed to it from then on.
    QPOS_InitPort(&g_ackPort, 0x10, &g_ackTask);
    QBP_SetSubsQbpPort(QBP_PORT_NMEA, &g_ackPort);
    uint16_t sub[4] = {QBPMSG_SUBSCRIBE, QBP_PORT_NMEA, 1, QBPMSG_DATA_CMD_RESPONSE};
    QBP_SendQbpMsg(sub);
}

// Empties the port and returns a copy of each bus message in order. Entries that are not bus
// messages must still be fetched, or the loop would find the same one at the head again.
std::vector<Words> take_generic() {
    std::vector<Words> r;
    while (QBP_IsMsgAvailable(QBP_PORT_NMEA) == 0) {
        if (QBP_IsQbpMsg(QBP_PORT_NMEA) == -1) {
            QBP_GetMsg(QBP_PORT_NMEA);
            continue;
        }
        QbpMsg* m = QBP_GetQbpMsg(QBP_PORT_NMEA);
        r.emplace_back(m, m + qbp_total_words(m));
    }
    return r;
}

}  // namespace

// Writes 3 + 32 + 1 = 36 bits across octet borders and reads them back with other field widths,
// then tries the width limits and both ends of the buffer.
TEST(AssistBits, WriterAndReaderAreMostSignificantBitFirst) {
    uint8_t buf[8] = {0};
    AGPS_BITS b;
    AGPS_init(&b, buf, sizeof buf);
    EXPECT_EQ(AGPS_putData(&b, 0x5, 3), 0);
    EXPECT_EQ(AGPS_putData(&b, 0xFFFFFFFFu, 32), 0);
    EXPECT_EQ(AGPS_putData(&b, 0x1, 1), 0);
    // Widths outside 1 to 32 are refused without moving the write position or touching the buffer,
    // as the octets checked below show.
    EXPECT_EQ(AGPS_putData(&b, 1, 0), -1);
    EXPECT_EQ(AGPS_putData(&b, 1, 33), -1);
    EXPECT_EQ(buf[0], 0xBF);  // 101 11111
    EXPECT_EQ(buf[4], 0xF0);  // 111 1 0000
    AGPS_init(&b, buf, sizeof buf);
    EXPECT_EQ(AGPS_getData(&b, 3), 5u);
    // Eight one bits read as a signed field give -1, so the sign is taken from the field's own top
    // bit.
    EXPECT_EQ(AGPS_getSigned(&b, 8), -1);
    // 3 + 8 + 24 = 35 bits are now used up, which leaves the single 1 written last as the next
    // bit.
    AGPS_skip(&b, 24);
    EXPECT_EQ(AGPS_getData(&b, 1), 1u);
    EXPECT_FALSE(b.overrun);
    // From bit 36 a 32-bit read would end at bit 68, past the 64 bits of the buffer.
    AGPS_getData(&b, 32);
    EXPECT_TRUE(b.overrun);  // past the end reads zeros and is marked
    uint8_t one[1] = {0};
    AGPS_init(&b, one, 1);
    // Nine bits against the eight of a one-octet buffer.
    EXPECT_EQ(AGPS_putData(&b, 0, 9), -1);  // does not fit
}

// Damages one octet at a time and expects the code of the first check that fails: 2 for the star,
// 3 for the CR, 4 for the checksum. Changing the star also spoils the sum, so code 2 shows that
// the star is tested before the checksum.
TEST(AssistBits, ChecksumAndFrameCheck) {
    Bytes f = frame("#!GSMA", 11, utc_payload());
    EXPECT_EQ(AGPS_msgCheck(f.data(), f.size()), 0);
    struct { size_t at; uint8_t v; int code; } cases[] = {
        {f.size() - 3, '+', 2}, {f.size() - 1, 0x0A, 3}, {f.size() - 2, 0, 4}, {12, 0x55, 4}};
    for (auto& c : cases) {
        Bytes g = f;
        // A v of 0 means flip the lowest bit, which is sure to change the checksum octet whatever
        // its value; any other v replaces the octet on the next line.
        g[c.at] = (uint8_t)(g[c.at] ^ (c.v == 0 ? 1 : 0)) ;
        if (c.v) g[c.at] = c.v;
        EXPECT_EQ(AGPS_msgCheck(g.data(), g.size()), c.code) << c.at;
    }
}

TEST_F(Assist, GoodFramesOfBothPrefixesReachTheUtcHandler) {
    Bytes in = frame("#!GSMA", 11, utc_payload());
    Bytes in2 = frame("KAP200", 11, utc_payload());
    in.insert(in.end(), in2.begin(), in2.end());
    EXPECT_EQ(feed(in), (std::vector<int>{0, 0}));
    ASSERT_EQ(g_agReceived.size(), 2u);
    // Word 4 holds the prefix version from bit 3 up, 1 for "#!GSMA" and 2 for "KAP200", with 2 in
    // the low bits for UTC: 10 and 18.
    EXPECT_EQ(g_agReceived[0][4], 1 * 8 + 2);
    EXPECT_EQ(g_agReceived[1][4], 2 * 8 + 2);
    EXPECT_EQ(g_agProcessed, 2);
    EXPECT_TRUE(written().empty());  // accepted frames get no answer here
    EXPECT_EQ(ctx()->frameBytes, 0);
}

// Refused frames and their answers: native acknowledge frames on an
// assistance port.
TEST_F(Assist, RefusedFramesAreAnsweredWithTheirCode) {
    Bytes good = frame("#!GSMA", 11, utc_payload());
    struct Case { const char* what; Bytes in; int code; };
    // Offset 12 is the fourth payload octet, so the header stays whole and only the checksum can
    // fail.
    Bytes badSum = good; badSum[12] ^= 0x40;
    Bytes lf = good; lf.back() = 0x0A;
    Bytes noStar = good; noStar[good.size() - 3] = '#' + 1;
    // The frames built by frame() have a correct star, checksum and CR, so their codes come from
    // the id or the payload. In the location case 0x50 is type 1 with only the location flag set,
    // and 0x30 is shape 3. In the almanac case the PRN field holds 39, because PRNs are sent less
    // one.
    std::vector<Case> cases = {
        {"payload byte changed", badSum, 4},
        {"LF for CR", lf, 3},
        {"no star", noStar, 2},
        {"unknown id", frame("#!GSMA", 5, {1, 2}), 1},
        {"location of shape 3", frame("#!GSMA", 4, {0x50, 0x30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 5},
        {"almanac PRN 40", frame("#!GSMA", 18, {0x00, 0x02, 0x70}), 7},
        {"switch 0x25", frame("#!GSMA", 20, {0x25}), 8},
        {"short UTC payload", frame("#!GSMA", 11, {1, 2, 3}), 9},
    };
    for (auto& c : cases) {
        g_agReceived.clear();
        EXPECT_EQ(feed(c.in), std::vector<int>{AGPS_RX_REFUSED}) << c.what;
        EXPECT_TRUE(g_agReceived.empty()) << c.what;
        // The answer is a frame with id 0 whose payload is the refused id, found at offset 6
        // behind the prefix, and the code.
        EXPECT_EQ(hex(written()), hex(frame("#!GSMA", 0x00, {c.in[6], (uint8_t)c.code}))) << c.what;
    }
    // The user hook refuses every frame of an unknown id, each time.
    EXPECT_EQ(USER_protocol_receive_bin(AGPS_PROTO_KEY, 0, QBP_PORT_HOST, nullptr, 0), -1);
    EXPECT_EQ(feed(frame("#!GSMA", 5, {1, 2})), std::vector<int>{AGPS_RX_REFUSED});
    EXPECT_EQ(hex(written()), hex(frame("#!GSMA", 0x00, {5, 1})));
}

TEST_F(Assist, NmeaPortsGetTheGenericAcknowledge) {
    bind_generic_ack_port();
    // Protocol id 0 in the high byte moves the answer from the serial port to the bus, as message
    // 0x021A.
    set_protocol(0x0000);  // NMEA active
    Bytes bad = frame("#!GSMA", 11, utc_payload());
    // Offset 10 lies in the payload, so the frame fails on its checksum with code 4.
    bad[10] ^= 1;
    EXPECT_EQ(feed(bad), std::vector<int>{AGPS_RX_REFUSED});
    EXPECT_TRUE(written().empty());
    auto acks = take_generic();
    ASSERT_EQ(acks.size(), 1u);
    // Word 1 carries the hosted port index plus one from bit 13, here 1 for port 0. Behind the
    // length of 5, word 4 is the refused frame id 11 and word 6 the code 4.
    EXPECT_EQ(acks[0], (Words{0x021A, (uint16_t)(0x2000 | 4), 5, 0, 11, 4, 4, 0}));
    set_protocol(0x0100);  // binary QBP active: native acknowledge
    EXPECT_EQ(feed(bad), std::vector<int>{AGPS_RX_REFUSED});
    EXPECT_TRUE(take_generic().empty());
    EXPECT_EQ(written(), frame("#!GSMA", 0x00, {11, 4}));
    set_protocol(0x0900, 3);  // another port's configuration: not ours
    // The configuration named port index 3 while the package runs on 0, so the word set before
    // must survive.
    EXPECT_EQ(ctx()->protoWord, 0x0100);
}

// 1024 payload octets are the most the reader accepts; one more is turned down from the length
// alone, with a result of its own and no acknowledge.
TEST_F(Assist, LengthLimit) {
    Bytes payload(1024, 0);
    EXPECT_EQ(feed(frame("KAP200", 12, payload)), std::vector<int>{0});
    ASSERT_EQ(subids(), std::vector<uint16_t>{0x43});
    Bytes big = frame("KAP200", 12, Bytes(1025, 0));
    // Fed and read by hand because feed() would go on to offer the unread rest of the oversized
    // frame as new first octets.
    bus_com_feed(0, big);
    EXPECT_EQ(assist_host_read_once(&h), AGPS_RX_TOO_LONG);
    assist_host_pump(&h);
    EXPECT_TRUE(written().empty());  // no answer
}

TEST_F(Assist, GarbageBetweenFramesAndBrokenPrefixes) {
    Bytes a = frame("#!GSMA", 13, {});
    Bytes b = frame("KAP200", 10, {});
    // Holds both prefixes broken off part way, a doubled '#' where the second one could start a
    // prefix, and a lone 'K' right before a real frame. The reader must start matching afresh at
    // each break without losing the frame that follows.
    Bytes in = {'x', '#', '!', 'G', 'z', 'K', 'A', 0x00, 0xFF, '#', '#', '!', 'K'};
    in.insert(in.end(), a.begin(), a.end());
    in.insert(in.end(), {0x0D, 0x0A, '$', 'G'});
    in.insert(in.end(), b.begin(), b.end());
    // The results are not compared, since garbage octets yield results of their own; what counts
    // is which messages come out.
    feed(in);
    EXPECT_EQ(subids(), (std::vector<uint16_t>{0x40, 0x41}));
    // For these requests word 4 is the bare prefix version, without a type in the low bits.
    EXPECT_EQ(g_agReceived[0][4], 1);
    EXPECT_EQ(g_agReceived[1][4], 2);
    EXPECT_TRUE(written().empty());
}

// A frame cut short runs into the next frames; they are found again.
TEST_F(Assist, TruncatedFrameDoesNotSwallowTheFramesAfterIt) {
    Bytes cut = frame("#!GSMA", 11, utc_payload());
    // Leaves 9 header octets and 5 of the 14 payload octets. The reader still wants 12 more, which
    // is exactly the length of the next frame, so that frame's star and CR land where the damaged
    // one's belong and only the checksum gives it away. The 12 octets must then be searched again
    // for a frame.
    cut.resize(14);
    Bytes a = frame("#!GSMA", 13, {});
    Bytes b = frame("KAP200", 17, {1, 2, 3, 4, 5, 6, 7, 8});
    Bytes c = frame("#!GSMA", 10, {});
    Bytes in = cut;
    for (auto* f : {&a, &b, &c}) in.insert(in.end(), f->begin(), f->end());
    auto r = feed(in);
    // Ids 13, 17 and 10 in the order sent: no intact frame is lost.
    EXPECT_EQ(subids(), (std::vector<uint16_t>{0x40, 0x11, 0x41}));
    EXPECT_FALSE(r.empty());
    Bytes ack = written();  // the damaged frame is answered once
    // One acknowledge is 6 + 1 + 2 + 2 + 3 = 14 octets; its payload at offset 9 is the refused id
    // and then the code.
    ASSERT_EQ(ack.size(), 14u);
    EXPECT_EQ(ack[9], 11);
    EXPECT_TRUE(ack[10] >= 2 && ack[10] <= 4);
    // A frame cut off at the end of the input leaves nothing behind.
    EXPECT_TRUE(feed(Bytes(cut.begin(), cut.begin() + 10)).size() == 1);
    EXPECT_EQ(ctx()->frameBytes, 0);
    // A whole frame right after the broken-off one must be taken at the first try.
    EXPECT_EQ(feed(a), std::vector<int>{0});
}

// A frame whose bytes stop coming (the port read gives up after its gap)
// is dropped and answered as a short frame, once the prefix was whole; the
// reader is free for the next input at once.
TEST_F(Assist, FrameWhoseBytesStopIsDroppedAndAnswered) {
    // The field answered is the id expected in the acknowledge, or -1 when none may be sent
    // because the prefix was not complete.
    struct Case { const char* what; Bytes in; int answered; };
    Bytes utc = frame("#!GSMA", 11, utc_payload());
    // The first input has a star, a CR and the right checksum, 0x07, for the octets it does send,
    // but announces 100 payload octets that do not come, so it still counts as short.
    std::vector<Case> cases = {
        {"header announcing 100 bytes", unhex("232147534d410d00642a070d"), 0x0d},
        {"prefix and id only", unhex("4b4150323030" "0a"), 0x0a},
        {"payload and star, no checksum", Bytes(utc.begin(), utc.end() - 2), 11},
        {"part of a prefix", unhex("2321475a"), -1},
    };
    for (auto& c : cases) {
        g_agReceived.clear();
        auto r = feed(c.in);
        EXPECT_EQ(ctx()->frameBytes, 0) << c.what;
        EXPECT_TRUE(g_agReceived.empty()) << c.what;
        if (c.answered < 0) {
            EXPECT_TRUE(written().empty()) << c.what;
        } else {
            EXPECT_EQ(r, std::vector<int>{AGPS_RX_REFUSED}) << c.what;
            EXPECT_EQ(hex(written()), hex(frame("#!GSMA", 0x00, {(uint8_t)c.answered, 2}))) << c.what;
        }
        // The reader must not wait for the rest of the dropped frame: the next one is accepted at
        // once and delivers its single message.
        EXPECT_EQ(feed(frame("#!GSMA", 13, {})), std::vector<int>{0}) << c.what;
        EXPECT_EQ(subids(), std::vector<uint16_t>{0x40}) << c.what;
    }
    // On an NMEA port the answer is the generic acknowledge.
    bind_generic_ack_port();
    set_protocol(0x0000);
    EXPECT_EQ(feed(unhex("232147534d410d00642a070d")), std::vector<int>{AGPS_RX_REFUSED});
    auto acks = take_generic();
    ASSERT_EQ(acks.size(), 1u);
    // Same layout as for a bad checksum, with frame id 0x0d and the short-frame code 2.
    EXPECT_EQ(acks[0], (Words{0x021A, (uint16_t)(0x2000 | 4), 5, 0, 0x0d, 4, 2, 0}));
}

TEST_F(Assist, SubscriptionNamesTheOutputMessage) {
    g_protocolLogMsgs.clear();
    // Unsubscribing first brings the route to 0, so the bit seen further down can only come from
    // the subscription.
    agps_3gpp_package.proto_subscribe(h.ctx, nullptr, QBPMSG_UNSUBSCRIBE, 1);
    EXPECT_EQ(QBP_route[qbp_id_index(QBPMSG_PROTO_AGPS_OUT)], 0u);
    agps_3gpp_package.proto_subscribe(h.ctx, nullptr, QBPMSG_SUBSCRIBE, 1);
    // The route is a mask of bus ports; the last argument, 1, appears as bit 1.
    EXPECT_EQ(QBP_route[qbp_id_index(QBPMSG_PROTO_AGPS_OUT)], 1u << 1);
    EXPECT_EQ(ctx()->subMsg[ctx()->subIndex][3], QBPMSG_PROTO_AGPS_OUT);
    EXPECT_EQ(ctx()->subMsg[ctx()->subIndex][2], 3);
}

// Output reports against the independently encoded golden frames.
TEST_F(Assist, OutputReportsMatchGoldenFrames) {
    const char* names[] = {"loc2d", "loc3d_neg_alt", "loc3d_pole", "loc3d_south_pole", "loc_badfix",
                           "fwversion", "sdb_none", "sdb_some", "sdb_all", "ack_v2", "ack_v3",
                           "gps_init", "unknown_kind"};
    for (const char* n : names) {
        // Looked up with find, because indexing would add an empty case and turn a missing name
        // into a misleading comparison.
        auto it = golden().find(n);
        ASSERT_NE(it, golden().end()) << n;
        Words m = it->second.msg;
        agps_3gpp_package.out_wrapper(h.ctx, m.data(), h.output, port);
        // Silence is checked apart from the octets, so a case expecting no output cannot pass by
        // way of an empty out field.
        if (it->second.noOut)
            EXPECT_TRUE(written().empty()) << n;
        else
            EXPECT_EQ(hex(written()), hex(it->second.out)) << n;
    }
    // Offset 8 is the low octet of the length: the report without any entries still has 5 payload
    // octets.
    EXPECT_EQ(golden()["sdb_none"].out[8], 5);
}

TEST_F(Assist, OutputGoesToItsOwnPortOnly) {
    Words m = golden()["ack_v2"].msg;
    // Bits 13 and up hold the hosted port index plus one, so 2 names port 1 while the fixture runs
    // on port 0. The package must drop the message.
    m[1] = (uint16_t)(3 | (2 << 13));  // for hosted port 1
    agps_3gpp_package.out_wrapper(h.ctx, m.data(), h.output, port);
    EXPECT_TRUE(written().empty());
    m[1] = (uint16_t)(3 | (1 << 13));
    agps_3gpp_package.out_wrapper(h.ctx, m.data(), h.output, port);
    EXPECT_EQ(written(), golden()["ack_v2"].out);
    // Addressed to this port but with another message id, so the package has to leave it alone.
    m[0] = QBPMSG_PROTO_NMEA;
    agps_3gpp_package.out_wrapper(h.ctx, m.data(), h.output, port);
    EXPECT_TRUE(written().empty());
    // The NMEA rate filter of the user hook leaves assistance frames alone.
    USER_nmea_GGA_int = USER_nmea_GSA_int = USER_nmea_GSV_int = USER_nmea_RMC_int = 0;
    agps_3gpp_package.out_wrapper(h.ctx, golden()["ack_v2"].msg.data(), h.output, port);
    EXPECT_EQ(written(), golden()["ack_v2"].out);
    // These are globals shared with other tests, so the rates are set back to 1.
    USER_nmea_GGA_int = USER_nmea_GSA_int = USER_nmea_GSV_int = USER_nmea_RMC_int = 1;
}

TEST_F(Assist, TraceTextsOfOutput) {
    // Static because the sink is a plain function pointer: its lambda cannot capture, but may use
    // a static variable. It is cleared in case the test is run again in the same process.
    static std::string tr;
    tr.clear();
    KRN_TraceSetSink([](const char* t) { tr += t; });
    uint32_t old = Trace_LogLevel;
    // Adds the assistance bit and keeps the other levels; the old value is put back before the
    // checks.
    Trace_LogLevel |= TRACE_AGPS;
    agps_3gpp_package.out_wrapper(h.ctx, golden()["ack_v3"].msg.data(), h.output, port);
    agps_3gpp_package.out_wrapper(h.ctx, golden()["ack_v2"].msg.data(), h.output, port);
    bus_com_feed(0, frame("KAP200", 12, Bytes(1025, 0)));
    assist_host_read_once(&h);
    Trace_LogLevel = old;
    KRN_TraceSetSink(nullptr);
    EXPECT_NE(tr.find("COM: agps err ver 0xd0 ver 3"), std::string::npos) << tr;
    EXPECT_NE(tr.find("COM: agps msgid 0xd0 ver 2"), std::string::npos) << tr;
    EXPECT_NE(tr.find("ERR: bad sz: 1025"), std::string::npos) << tr;
}

// Checks both directions of the conversion, including rounding and the upper limit. For K = 7, 10
// x (1.1^7 - 1) = 9.49 gives 9 and 45 x (1.025^7 - 1) = 8.49 gives 8.
TEST(AssistCodes, UncertaintyCodesFollowTheShapeDefinitions) {
    // r = 10 x (1.1^K - 1), h = 45 x (1.025^K - 1), truncated.
    struct { uint32_t k, r, h; } t[] = {{0, 0, 0}, {1, 1, 1}, {7, 9, 8}, {8, 11, 9}, {27, 121, 42},
                                        {64, 4447, 173}, {127, 1806627, 990}};
    for (auto& c : t) {
        EXPECT_EQ(AGPS_uncertaintyMetres(c.k), c.r) << c.k;
        EXPECT_EQ(AGPS_altUncertaintyMetres(c.k), c.h) << c.k;
    }
    EXPECT_EQ(AGPS_uncertaintyCode(0), 0u);
    EXPECT_EQ(AGPS_uncertaintyCode(10), 7u);   // floor(10 / 10) + 1 = 2 -> ln 2 / ln 1.1
    // The formula would give about 208 here; the result is held at 127, the largest value of the
    // 7-bit field.
    EXPECT_EQ(AGPS_uncertaintyCode(0xFFFFFFFFu), 127u);
    // The division is cut to a whole number first: floor(100 / 45) + 1 = 3, and ln 3 / ln 1.025 =
    // 44.5 gives 44. Without that cut the result would be 47.
    EXPECT_EQ(AGPS_altUncertaintyCode(100), 44u);
    EXPECT_EQ(AGPS_altUncertaintyCode(0xFFFF), 127u);
}
