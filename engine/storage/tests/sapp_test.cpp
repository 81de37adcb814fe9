// Storable application over the bus: start, factory defaults, section cache,
// requests and replies, the request queue, restart.
#include "sapp_fixture.h"

#include "qposlib.h"

using namespace sapptest;
using fshtest::path1;

namespace {

std::vector<uint16_t> file_words(int16_t id) {
    std::vector<uint16_t> out;
    FSH_FILE_HANDLE* h = nullptr;
    if (FSH_Open(0, id, FSH_MODE_R, &h) != 0) return {0xDEAD};
    uint16_t buf[512];
    int n;
    while ((n = FSH_Read(0, buf, 512, h)) > 0) out.insert(out.end(), buf, buf + n);
    FSH_Close(0, h);
    return out;
}

const Rx* first(uint16_t id) {
    int i = find(id);
    return i < 0 ? nullptr : &rx()[i];
}

}  // namespace

class Sapp : public SappTest {};

TEST_F(Sapp, FirstStartFormatsAndWritesFactoryDefaults) {
    KSF_CfgSetString("Kavex:UserVersion", "ab c");
    run([] {});
    // Started, and the cached sections were loaded from the new files.
    EXPECT_GE(find(QBPMSG_INFO_READY), 0) << "answer to the client's registration";
    std::string img = vrtest::read_file(path1());
    ASSERT_EQ(img.size(), 3u * 65536);  // 3 sectors without self-prediction
    EXPECT_EQ((uint8_t)img[0], 0x5A);
    ASSERT_EQ(reload(), 0) << "the image reloads";
    EXPECT_EQ(file_words(4090), std::vector<uint16_t>{0xFFFF});
    EXPECT_EQ(file_words(4), (std::vector<uint16_t>{999, 999}));
    EXPECT_EQ(file_words(77), (std::vector<uint16_t>{0, 0, 0xFFFF, 0xFFFF, 0, 0, 0, 100}));
    std::vector<uint16_t> port = file_words(83);
    ASSERT_EQ(port.size(), 36u);
    EXPECT_EQ(port[2], 1000);
    EXPECT_EQ(qbp_get32(port.data(), 4), 115200u);  // no client port name configured
    EXPECT_EQ(qbp_get32(port.data(), 6), 29u);
    std::vector<uint16_t> dyn = file_words(2);
    ASSERT_EQ(dyn.size(), 20u);
    EXPECT_EQ(std::vector<uint16_t>(dyn.begin(), dyn.begin() + 10), std::vector<uint16_t>(dyn.begin() + 10, dyn.end()));
    EXPECT_EQ((int16_t)dyn[7], -420);
    std::vector<uint16_t> datum = file_words(75);
    ASSERT_EQ(datum.size(), 20u);
    char code[17] = {0};
    qbp_get_bytes(datum.data(), 20, code, 16);
    EXPECT_EQ(std::string(code, 16), std::string("WGS84\0\0\0\0\0\0\0\0\0\0\0", 16));
    EXPECT_EQ(datum[18], 1);
    EXPECT_DOUBLE_EQ(QPOSLIB_DBL_qbp2dbl(&datum[4]), 6378137.0);
    std::vector<uint16_t> algo = file_words(73);
    ASSERT_EQ(algo.size(), 20u);
    EXPECT_EQ(algo[0], 1);                   // navigation mode vehicle
    EXPECT_EQ((int16_t)algo[8], -1);
    EXPECT_EQ(algo[14], 4095);
    EXPECT_EQ(file_words(82), std::vector<uint16_t>(118, 0x2222));
    EXPECT_EQ(file_words(5), (std::vector<uint16_t>{0, 0, 0xFFFF, 0xFFFF}));
    std::vector<uint16_t> sv = file_words(90);
    ASSERT_EQ(sv.size(), 324u);
    EXPECT_EQ(sv[0], 1552);
    EXPECT_EQ(qbp_get32(sv.data(), 2), 338400u);
    EXPECT_EQ(sv[4], 290);                   // PRN 1 code
    EXPECT_EQ(sv[4 + 31 * 10 + 1], 1552);    // PRN 32 week
    EXPECT_NEAR(QPOSLIB_DBL_qbp2dbl(&sv[4 + 4]), 1.65400326552, 1e-8);
    EXPECT_EQ(file_words(91), (std::vector<uint16_t>{1544, 0, 0x0005, 0xCC60, 0, 0}));
    std::vector<uint16_t> pin = file_words(78);
    ASSERT_EQ(pin.size(), 16u);
    EXPECT_DOUBLE_EQ(QPOSLIB_DBL_qbp2dbl(&pin[8]), 50.0);
    EXPECT_EQ(pin[14], 120);
    EXPECT_EQ(file_words(93), (std::vector<uint16_t>{1, 60}));
    EXPECT_EQ(file_words(92), (std::vector<uint16_t>{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(file_words(72), std::vector<uint16_t>(8, 0));
    // The version section: flash type, user version merged up to the space.
    const uint16_t* v = SAPPSubsData.cache.version;
    EXPECT_EQ(v[40], 0xFFFF);
    EXPECT_EQ(v[41], 0x0300);
    char text[40] = {0};
    qbp_get_bytes(v, 16, text, 30);
    EXPECT_STREQ(text, "GVR 1.0ab");
    EXPECT_EQ(v[42], 0);
    EXPECT_EQ(SAPP_versionValid(), 0);
}

TEST_F(Sapp, SecondStartKeepsTheImageAndItsData) {
    KSF_CfgSetString("Kavex:UserVersion", "first");
    run([] {
        send(QBPMSG_DATA_CFG, 3, 0x0001 | 0x0100, 0, {5, 30});   // write section 3, acknowledge
        send(QBPMSG_DATA_FILE_REQUEST, 700, 0x0001, 2, {7, 8, 9});
        pump();
    });
    EXPECT_GE(find(QBPMSG_CFG_USER), 0);
    // A second start writes no factory defaults: the user version text read
    // with them stays.
    EXPECT_STREQ(User_VersionString, "first");
    KSF_CfgSetString("Kavex:UserVersion", "second");
    run([] {
        send(QBPMSG_DATA_CFG, 3, 0x0000, 0);
        send(QBPMSG_DATA_FILE_REQUEST, 700, 0x0000, 0, {10});
        pump();
    });
    EXPECT_STREQ(User_VersionString, "first") << "no second format";
    const Rx* user = first(QBPMSG_CFG_USER);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->words[6], 5);
    EXPECT_EQ(user->words[7], 30);
    const Rx* f = first(QBPMSG_DATA_FILE_RESPONSE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->words[3], 700);
    EXPECT_EQ(f->words[4] & 7, 0);
    EXPECT_EQ(std::vector<uint16_t>(f->words.begin() + 6, f->words.end()), (std::vector<uint16_t>{0, 0, 7, 8, 9}));
}

// A damaged image that the storage replaces with a new one holding the
// factory defaults is kept beside it as "<name>.bad" (a previous copy of that
// name is replaced); the replacement is logged and traced.
TEST_F(Sapp, DamagedImageIsKeptBesideTheNewOneWithTheFactoryDefaults) {
    const std::string bad = path1() + ".bad";
    const std::string log = dir.file("Kavex.log");
    KSF_CfgSetString("Kavex:UserVersion", "first");
    run([] {
        send(QBPMSG_DATA_CFG, 3, 0x0001 | 0x0100, 0, {5, 30});
        pump();
    });
    EXPECT_NE(access(bad.c_str(), F_OK), 0) << "a first start keeps nothing";
    const size_t t = 3u * 65536 - 4;
    for (int round = 0; round < 2; ++round) {
        // Damage: a trailer sequence that differs from the header's (round 0),
        // a first-entry position beyond the image (round 1).
        std::string img = vrtest::read_file(path1());
        ASSERT_EQ(img.size(), 3u * 65536);
        if (round == 0)
            img[t] = (char)(img[t] + 1);
        else
            img[6] = (char)0x7F;
        vrtest::write_file(path1(), img);
        ASSERT_NE(HOSTFS_CheckImage((const uint8_t*)img.data(), (uint32_t)img.size()), 0);
        KSF_CfgSetString("Kavex:UserVersion", round == 0 ? "second" : "third");
        run([] { pump(); });
        EXPECT_STREQ(User_VersionString, round == 0 ? "second" : "third") << "factory defaults written";
        EXPECT_EQ(vrtest::read_file(bad), img) << "round " << round;
        std::string now = vrtest::read_file(path1());
        EXPECT_EQ(HOSTFS_CheckImage((const uint8_t*)now.data(), (uint32_t)now.size()), 0);
        ASSERT_EQ(reload(), 0);
        EXPECT_EQ(file_words(4), (std::vector<uint16_t>{999, 999})) << "the factory time zone";
        EXPECT_EQ(file_words(4090), std::vector<uint16_t>{0xFFFF});
        FSH_DeInit();
        std::string line = "flash image " + path1() + " is damaged; kept as " + bad;
        EXPECT_NE(stktest::trace().find(line), std::string::npos) << stktest::trace();
        std::string logged = vrtest::read_file(log);
        size_t at = logged.find(line);
        ASSERT_NE(at, std::string::npos) << logged;
        EXPECT_EQ(logged.find(line, at + 1) == std::string::npos, round == 0);
    }
    EXPECT_EQ(access((bad + ".tmp").c_str(), F_OK), -1);
}

// A sized host file that was never written, or a missing one, is no damaged
// image: nothing is kept.
TEST_F(Sapp, NewOrNeverWrittenHostFileKeepsNothing) {
    configure(3);
    EXPECT_EQ(FSH_Init(&cfg), FSH_ERR_NOT_INIT);  // creates and sizes the file
    forget_state();
    run([] { pump(); });
    EXPECT_NE(access((path1() + ".bad").c_str(), F_OK), 0);
    EXPECT_EQ(vrtest::read_file(dir.file("Kavex.log")).find("damaged"), std::string::npos);
}

TEST_F(Sapp, OperationsByFile) {
    run([] {
        // op 1 write at offset 0, op 5 32-bit write, op 6 32-bit read, op 0 read,
        // op 2 erase, op 3 and 7 ignored, 0x0210 answers with its own id.
        send(QBPMSG_DATA_FILE_REQUEST, 600, 0x0001, 0, {1, 2, 3, 4});
        send(QBPMSG_DATA_FILE_REQUEST, 600, 0x0005, 0, {0, 6, 50, 60});
        send(QBPMSG_DATA_FILE_REQUEST, 600, 0x0006, 4, {0, 2});
        send(QBPMSG_DATA_FILE_REQUEST_APP, 600, 0x0000, 1, {3});
        send(QBPMSG_DATA_FILE_REQUEST, 600, 0x0003, 0, {9});
        send(QBPMSG_DATA_FILE_REQUEST, 600, 0x0007, 0, {9});
        send(QBPMSG_DATA_FILE_REQUEST, 600, 0x0002, 0);
        send(QBPMSG_DATA_FILE_REQUEST, 600, 0x0000, 0, {3});
        send(QBPMSG_DATA_FILE_REQUEST, 600, 0x2000, 0, {3});    // error message form
        send(QBPMSG_DATA_FILE_REQUEST, 601, 0x0005, 0, {0x0001, 0x0000, 1});  // gap of 65536 words refused
        pump();
    });
    std::vector<std::vector<uint16_t>> f;
    for (const Rx& r : rx())
        if (r.words[0] == QBPMSG_DATA_FILE_RESPONSE || r.words[0] == QBPMSG_DATA_FILE_RESPONSE_APP ||
            r.words[0] == QBPMSG_ERROR)
            f.push_back(r.words);
    ASSERT_EQ(f.size(), 8u);
    EXPECT_EQ(f[0], (std::vector<uint16_t>{0x020E, 7, 3, 600, 1, 0}));
    EXPECT_EQ(f[1], (std::vector<uint16_t>{0x020E, 7, 5, 600, 4, 2, 0, 6}));
    EXPECT_EQ(f[2], (std::vector<uint16_t>{0x020E, 7, 9, 600, 5, 4, 0, 2, 3, 4, 0, 0}));
    EXPECT_EQ(f[3], (std::vector<uint16_t>{0x0211, 7, 6, 600, 0, 1, 2, 3, 4}));
    EXPECT_EQ(f[4], (std::vector<uint16_t>{0x020E, 7, 3, 600, 0x1002, 0}));  // erased
    EXPECT_EQ(f[5][4] & 7, 3);                                               // read after erase fails at open
    EXPECT_EQ((f[5][4] >> 3) & 0x1F, 0) << "step kept out of the answer";
    EXPECT_EQ((int16_t)f[5][6], FSH_ERR_ABSENT);
    EXPECT_EQ(f[6], (std::vector<uint16_t>{0x0502, 7, 5, 1, (uint16_t)FSH_ERR_ABSENT, 0, (uint16_t)FSH_ERR_ABSENT, 0}));
    EXPECT_EQ(f[7][4] & 7, 3);
    EXPECT_EQ((int16_t)f[7][6], FSH_ERR_PARAM);
}

TEST_F(Sapp, OperationsBySectionWithFlagsAndTags) {
    run([] {
        send(QBPMSG_DATA_CFG, 3, 0x0000, 0, {}, kClientPort, 5);           // read: cached echo with tag
        pump();  // the echo is the cached message itself
        send(QBPMSG_DATA_CFG, 3, 0x0001, 0, {13, 99});                        // refused value: no answer
        send(QBPMSG_DATA_CFG, 3, 0x2001, 0, {13, 99});                        // refused, error message
        send(QBPMSG_DATA_CFG, 3, 0x1101, 0, {-3 & 0xFFFF, 45});               // ack, no echo
        send(QBPMSG_DATA_CFG, 3, 0x0203, (1 << 8) | 1, {0, 15});              // op 3, cache only, no ack: no answer
        send(QBPMSG_DATA_CFG, 3, 0x0303, (1 << 8) | 1, {0, 30});              // op 3 cache only with ack
        send(QBPMSG_DATA_CFG, 3, 0x0103, (1 << 8) | 2, {0, 30});              // op 3 span outside the request
        send(QBPMSG_DATA_CFG, 3, 0x0002, 0);                                  // erase of a cached section
        send(QBPMSG_DATA_CFG, 3, 0x0006, 0);                                  // 5-7 ignored
        send(QBPMSG_DATA_CFG, 9, 0x2001, 0, {1});                             // version cannot be written
        send(QBPMSG_DATA_CFG, 16, 0x0001, 0, {220});                          // datum select
        send(QBPMSG_DATA_CFG, 10, 0x0001, 0, {11, 0, 0, 0, 0, 0, 0, 0});      // control code 11 sets bit 0
        send(QBPMSG_DATA_CFG, 5, 0x0001, 7, std::vector<uint16_t>(58, 0x5555));  // ephemeris PRN 7
        send(QBPMSG_DATA_CFG, 5, 0x4000, 7, {}, 3);                           // navigation task: peer to peer
        pump();  // one peer-to-peer buffer: read it before the next answer
        send(QBPMSG_DATA_CFG, 5, 0x4002, 7, {}, 3);                           // erase, peer to peer
        send(QBPMSG_DATA_CFG, 5, 0x2000, 127);                                // all ephemerides: error at open
        send(QBPMSG_DATA_CFG, 7, 0x0001, 0, std::vector<uint16_t>(16, 0));     // forced fix: echoed, not stored
        pump(1500);
    });
    const Rx* echo = first(QBPMSG_CFG_USER);
    ASSERT_NE(echo, nullptr);
    EXPECT_EQ(echo->words[1] >> 13, 5);
    EXPECT_EQ(echo->words[1] & 0x1F, 7);
    EXPECT_EQ(echo->words[3], 3);
    std::vector<std::vector<uint16_t>> errors, acks;
    for (const Rx& r : rx()) {
        if (r.words[0] == QBPMSG_ERROR) errors.push_back(r.words);
        if (r.words[0] == QBPMSG_DATA_CFG_RESPONSE) acks.push_back(r.words);
    }
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0][3], 14);   // value check
    EXPECT_EQ(errors[1][3], 14);   // version
    EXPECT_EQ(errors[2][3], 1);    // open
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0][4], 0x1100 | 1);
    EXPECT_EQ(acks[1][4], 0x1300 | 1);
    EXPECT_EQ(SAPPSubsData.cache.user[6], 0xFFFD);
    EXPECT_EQ(SAPPSubsData.cache.user[7], 30);   // cache-only writes
    // Datum select 220: parameters from the database, echoed as the datum.
    const Rx* d = first(QBPMSG_CFG_DATUM);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->words[24], 220);
    EXPECT_EQ(QPOSLIB_DBL_qbp2dbl(&d->words[10]), 0.0);
    char code[9] = {0};
    qbp_get_bytes(d->words.data(), 32, code, 8);
    EXPECT_STREQ(code, "INVALID");
    // Control: bit 0 set whatever word 7 held.
    const Rx* c = first(QBPMSG_CFG_CONTROL);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->words[7] & 1, 1);
    // Peer-to-peer ephemeris answer fills the 64-word buffer exactly.
    int p = find(QBPMSG_DATA_P2P_RESPONSE);
    ASSERT_GE(p, 0);
    EXPECT_EQ(rx()[p].words.size(), 64u);
    EXPECT_EQ(rx()[p].words[1] & QBP_FLAG_FIRST_ONLY, QBP_FLAG_FIRST_ONLY);
    EXPECT_EQ(rx()[p].words[6], 0x5555);
    int p2 = find(QBPMSG_DATA_P2P_RESPONSE, p + 1);
    ASSERT_GE(p2, 0);
    EXPECT_EQ(rx()[p2].words[4] & 7, 2);
    // Forced last good fix: echoed from a copy, never stored.
    const Rx* lgf = first(QBPMSG_CFG_FORCE_LGF);
    ASSERT_NE(lgf, nullptr);
    EXPECT_EQ(lgf->words[3], 7);
    EXPECT_EQ(find(QBPMSG_CFG_OUTPUT), -1);
}

TEST_F(Sapp, ListReadsAnswerCachedAndStoredSectionsInOrder) {
    run([] {
        send(QBPMSG_DATA_CFG, 21, 0x0001, 0, {1, 2, 3});   // store the ionosphere section
        pump();
        rx().clear();
        send(QBPMSG_DATA_CFG, 128, 0x0400, 0, {17, 8, 1, 1024, 21, 11, 13, 4});
        send(QBPMSG_DATA_CFG, 0, 0x0400, 1, {1, 2, 3, 4, 5, 6, 7});
        pump();
    });
    std::vector<uint16_t> ids;
    for (const Rx& r : rx()) ids.push_back(r.words[0]);
    EXPECT_EQ(ids, (std::vector<uint16_t>{QBPMSG_CFG_POSPINNING, QBPMSG_CFG_DYNAMICS, QBPMSG_SDB_IONO_DATA,
                                          QBPMSG_CFG_ALGORITHM, QBPMSG_CFG_DATUM, QBPMSG_SDB_INTEGRITY_CONFIG,
                                          QBPMSG_CFG_OUTPUT}));
}

TEST_F(Sapp, ModeChangeResendsThePerModeSections) {
    run([] {
        // Pedestrian minimum C/N0 differs from the vehicle one.
        send(QBPMSG_DATA_CFG, 1, 0x0001, 0, {50, 100, 10, 5, 100, 10, 50000, (uint16_t)-420, 9, 0});
        pump();
        rx().clear();
        std::vector<uint16_t> algo(SAPPSubsData.cache.algorithm + 6, SAPPSubsData.cache.algorithm + 22);
        algo[0] = 0;  // pedestrian
        send(QBPMSG_DATA_CFG, 11, 0x0001, 0, algo);
        pump();
    });
    std::vector<uint16_t> ids;
    for (const Rx& r : rx()) ids.push_back(r.words[0]);
    EXPECT_EQ(ids, (std::vector<uint16_t>{QBPMSG_CFG_DYNAMICS, QBPMSG_CFG_POSPINNING, QBPMSG_CFG_ALGORITHM,
                                          QBPMSG_CFG_ALGORITHM}));
    const Rx* dyn = first(QBPMSG_CFG_DYNAMICS);
    ASSERT_NE(dyn, nullptr);
    EXPECT_EQ(dyn->words[14], 7) << "pedestrian value from the file, not the last write";
    EXPECT_EQ(SAPPSubsData.configMode, 0);
}

TEST_F(Sapp, ParkedRequestsAreServedInArrivalOrderAndOverflowIsCounted) {
    run([] {
        SAPPSubsData.flags |= SAPP_F_FLUSH;  // as while a flush runs
        for (int i = 0; i < 70; ++i) send(QBPMSG_DATA_FILE_REQUEST, (uint16_t)(800 + i), 0x0001, 0, {(uint16_t)i, 1, 2, 3});
        send(QBPMSG_DATA_CFG, 3, 0x8000, 0);  // served at once
        pump();
        SAPPSubsData.flags &= ~SAPP_F_FLUSH;
        QPOS_SetSignal(&SAPPSubsData.sappTask, SAPP_SIG_DONE);
        pump();
    });
    std::vector<uint16_t> files;
    int userAt = find(QBPMSG_CFG_USER), firstFile = find(QBPMSG_DATA_FILE_RESPONSE);
    ASSERT_GE(userAt, 0);
    EXPECT_LT(userAt, firstFile) << "bit 15 bypasses the queue";
    for (const Rx& r : rx())
        if (r.words[0] == QBPMSG_DATA_FILE_RESPONSE) files.push_back(r.words[3]);
    ASSERT_FALSE(files.empty());
    for (size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1], files[i]);
    // 800 words hold 66 parked requests of 10 words; the rest is counted.
    // Every request is answered, or counted as dropped or as unanswerable.
    EXPECT_EQ(files.size() + SAPPSubsData.droppedRequests + SAPPSubsData.status[15], 70u);
    EXPECT_GT(SAPPSubsData.droppedRequests, 0u);
    EXPECT_EQ(SAPPSubsData.status[14], 70);
    EXPECT_NE(stktest::trace().find("dropped, queue full"), std::string::npos);
}

TEST_F(Sapp, RepliesStayUntouchedForAtLeast1032ms) {
    run([] {
        send(QBPMSG_DATA_FILE_REQUEST, 900, 0x0001, 0, std::vector<uint16_t>(100, 0x1234));
        pump();
        rx().clear();
        send(QBPMSG_DATA_FILE_REQUEST, 900, 0x0000, 0, {100});
        pump(10);
        ASSERT_FALSE(rx().empty());
        const uint16_t* p = rx()[0].ptr;
        std::vector<uint16_t> snap = rx()[0].words;
        uint32_t t0 = rx()[0].at;
        // Ten more reads of 100 words need more than the ring holds.
        for (int i = 0; i < 10; ++i) {
            send(QBPMSG_DATA_FILE_REQUEST, 900, 0x0000, 0, {100});
            pump(10);
            if (QPOS_getms() - t0 < SAPP_REPLY_KEEP_MS) {
                EXPECT_TRUE(std::equal(snap.begin(), snap.end(), p)) << "reply reused after " << QPOS_getms() - t0;
            }
        }
        pump(1200);
    });
    EXPECT_EQ(count(QBPMSG_DATA_FILE_RESPONSE), 11);
    ASSERT_EQ(rx().size(), 11u);
    EXPECT_GE(rx().back().at - rx().front().at, (uint32_t)SAPP_REPLY_KEEP_MS) << "the ring waited for old replies";
}

TEST_F(Sapp, ExtendedEphemerisStoreThatStoresNothingIsAnsweredNotStored) {
    static uint16_t req[7];
    run([] {
        QBP_InitQbpMsg(req, 7, QBPMSG_PROTO_EETP, kClientPort);
        req[5] = 0x77;
        QBP_SendQbpMsg(req);
        pump();
    });
    const Rx* a = first(QBPMSG_DATA_EETP_STORE_RESPONSE);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->words, (std::vector<uint16_t>{0x0219, 0x0807, 3, 22, 3, 0x77}));
    EXPECT_NE(a->ptr, req) << "answered from storage's own buffer";
    EXPECT_EQ(req[0], QBPMSG_PROTO_EETP);
}

TEST_F(Sapp, FactoryInitialisationRewritesDefaultsAndEchoes) {
    run([] {
        send(QBPMSG_DATA_CFG, 3, 0x0001, 0, {2, 0});
        send(QBPMSG_DATA_CFG, 5, 0x0001, 3, std::vector<uint16_t>(58, 1));
        pump();
        rx().clear();
        send(QBPMSG_DATA_CFG, 3, 0x0004, 0);
        pump(200);
    });
    std::vector<uint16_t> ids;
    for (const Rx& r : rx()) ids.push_back(r.words[0]);
    EXPECT_EQ(ids, (std::vector<uint16_t>{QBPMSG_CFG_HW, QBPMSG_CFG_DYNAMICS, QBPMSG_CFG_USER, QBPMSG_CFG_OUTPUT,
                                          QBPMSG_CFG_DATUM, QBPMSG_CFG_ALGORITHM, QBPMSG_CFG_POSPINNING,
                                          QBPMSG_CFG_INTERVAL_TRACKING, QBPMSG_CFG_CONTROL,
                                          QBPMSG_SDB_INTEGRITY_CONFIG, QBPMSG_SDB_SVCODE_DATA,
                                          QBPMSG_SDB_SVSUSPECT_DATA}));
    const Rx* user = first(QBPMSG_CFG_USER);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->words[6], 999);
    ASSERT_EQ(reload(), 0);
    EXPECT_EQ(file_words(8).size(), 58u) << "ephemerides survive";
    EXPECT_EQ(file_words(4090), std::vector<uint16_t>{0xFFFF});
}

TEST_F(Sapp, DeferredFlushRunsAfterTheIntervalOnTheReclaimTask) {
    KSF_CfgSetString("Kavex:KavexFlashFlushInterval", "30");
    static bool before, after;
    run([] {
        send(QBPMSG_DATA_FILE_REQUEST, 950, 0x0001, 0, {4, 5});
        pump();
        auto onDisk = [] {
            return vrtest::read_file(fshtest::path1()) ==
                   std::string((const char*)HOSTFS_data.image, HOSTFS_data.imageBytes);
        };
        before = onDisk();
        QPOS_Delay(31000);
        send(QBPMSG_DATA_CFG, 3, 0x0000, 0);  // any message runs the trigger
        pump(10);
        // The "FlashFlush" thread writes in real time.
        for (int i = 0; i < 50000 && (SAPPSubsData.flags & SAPP_F_FLUSH); ++i) pump(10);
        after = onDisk();
    });
    EXPECT_FALSE(before) << "deferred: nothing written yet";
    EXPECT_TRUE(after) << "written by the flush trigger";
    EXPECT_NE(qbp_get32(SAPPSubsData.status, 8), 0u);
    EXPECT_NE(qbp_get32(SAPPSubsData.status, 10), 0u);
    EXPECT_NE(stktest::trace().find("native thread FlashFl starting"), std::string::npos);
    ASSERT_EQ(reload(), 0);
    EXPECT_EQ(file_words(950), (std::vector<uint16_t>{4, 5}));
}

// A key one step past the range its stored section takes (and the bound
// itself): the storage still answers navigation's read with the section,
// holding the value used, never with an error.
TEST_F(Sapp, SettingsPastTheirRangeStillGiveNavigationItsSections) {
    struct Case {
        const char* key;    // after "Kavex:"
        const char* value;
        uint16_t section, sub, word;
        uint32_t want;      // word (two words from it for the sleep time and the mask)
    } cases[] = {
        {"AlgorithmPostFilter", "0x20", 11, 0, 21, 31},
        {"AlgorithmPostFilter", "0", 11, 0, 21, 0},
        {"AlgorithmMinHardElevation", "46", 11, 0, 12, 2},
        {"AlgorithmMinHardElevation", "45", 11, 0, 12, 45},
        {"AlgorithmMinSoftElevation", "46", 11, 0, 11, 5},
        {"AlgorithmAltitudeAidingValue", "20001", 11, 0, 8, 100},
        {"AlgorithmAltitudeAidingValue", "20000", 11, 0, 8, 20000},
        {"AlgorithmAllow2Dstart", "8", 11, 0, 7, 0},
        {"AlgorithmAllow2Dstart", "7", 11, 0, 7, 7},
        {"AlgorithmSbas", "2", 11, 0, 18, 1},
        {"AlgorithmPrefilter", "2", 11, 0, 19, 1},
        {"AlgorithmNavigationMode", "2", 11, 0, 6, 1},
        {"AlgorithmAntennaDelay", "501", 11, 0, 13, 0},
        {"AlgorithmAntennaDelay", "-500", 11, 0, 13, 0xFE0C},
        {"AlgorithmTrackerDutyCycling", "2", 11, 0, 15, 0},
        {"SearchEngineDutyCycleEnabled", "2", 11, 0, 16, 0},
        {"IntervalNavigationControlFlags", "2", 28, 0, 6, 0},
        {"IntervalNavigationSleepTime", "4294967295", 28, 0, 8, 0},
        {"IntervalNavigationSleepTime", "604801", 28, 0, 8, 0},
        {"IntervalNavigationSleepTime", "604800", 28, 0, 8, 604800},
        {"IntervalNavigationFixTime", "601", 28, 0, 10, 0},
        {"MinSignalCN0", "61", 1, 0, 14, 7},
        {"TcxoPpb", "6001", 18, 0, 11, 500},   // the key's default
        {"TcxoAgingPpb", "3001", 18, 0, 12, 1000},
        {"PinningPosUpdateTimeout", "0", 17, 0, 12, 120},
        {"PinningPositionThreshold", "-1", 17, 0, 12, 120},
        {"NmeaOutputMask", "0x1FFF", 0, 1, 12, 0x0FFF},   // AGC left out at 9600 baud
        {"NmeaOutputMask", "0x2000", 0, 1, 12, 29},
        {"NmeaComPort1Speed", "4800", 0, 1, 12, 0x15},
        {"NmeaComPort1Speed", "0", 0, 1, 10, 9600},
    };
    for (const Case& c : cases) {
        std::string what = std::string(c.key) + "=" + c.value;
        std::remove(path1().c_str());   // a first start: factory values from the keys
        KSF_CfgOpen(0);
        KSF_CfgSetString("Kavex:KavexFlashFlushInterval", "0");
        KSF_CfgSetString("Kavex:NmeaComPort1Name", "/dev/null");
        KSF_CfgSetString((std::string("Kavex:") + c.key).c_str(), c.value);
        static uint16_t section, sub;
        section = c.section;
        sub = c.sub;
        run([] {
            send(QBPMSG_DATA_CFG, section, 0x0000, sub);
            pump();
        });
        EXPECT_EQ(count(QBPMSG_ERROR), 0) << what;
        const Rx* echo = first(SAPP_convSectToQbp(c.section));
        if (!echo) {
            ADD_FAILURE() << what << ": no section for navigation";
            continue;
        }
        // The port's speed and mask and the sleep time are 32-bit words.
        bool wide = c.section == 0 || (c.section == 28 && c.word == 8);
        uint32_t got = wide ? qbp_get32(echo->words.data(), c.word) : echo->words[c.word];
        EXPECT_EQ(got, c.want) << what;
    }
}

// A stored section that fails its check (an older image, a crafted one) is
// replaced by its factory values, from the keys of this start, with a line
// saying so; navigation gets its sections, and the image is mended for the
// next start. Of a section kept per mode, the failing part alone.
TEST_F(Sapp, StoredSectionFailingItsCheckIsReplacedByItsFactoryValues) {
    const std::string log = dir.file("Kavex.log");
    run([] {});
    ASSERT_EQ(reload(), 0);
    std::vector<uint16_t> algo = file_words(73), port = file_words(83), ivn = file_words(92), dyn = file_words(2),
                          pin = file_words(78);
    ASSERT_EQ(algo.size(), 20u);
    algo[19] = 0x20;   // vehicle post-filter past 31
    algo[15] = 0x40;   // pedestrian post-filter past 31
    qbp_put32(port.data(), 4, 9600);
    qbp_put32(port.data(), 6, 0x1FFF);   // every kind at 9600 baud
    qbp_put32(ivn.data(), 2, 0xFFFFFFFFu);
    dyn[18] = 61;      // vehicle minimum C/N0
    pin[14] = 0;       // vehicle pinning time-out with thresholds set
    put(73, algo);
    put(83, port);
    put(92, ivn);
    put(2, dyn);
    put(78, pin);
    FSH_DeInit();
    // The operator puts a good key back: it is the factory value now.
    KSF_CfgSetString("Kavex:AlgorithmPostFilter", "0x1E");
    auto read_all = [] {
        send(QBPMSG_DATA_CFG, 11, 0x0000, 0);
        send(QBPMSG_DATA_CFG, 0, 0x0000, 1);
        send(QBPMSG_DATA_CFG, 28, 0x0000, 0);
        send(QBPMSG_DATA_CFG, 1, 0x0000, 0);
        send(QBPMSG_DATA_CFG, 17, 0x0000, 0);
        pump();
    };
    run(read_all);
    EXPECT_EQ(count(QBPMSG_ERROR), 0);
    const Rx* a = first(QBPMSG_CFG_ALGORITHM);
    const Rx* o = first(QBPMSG_CFG_OUTPUT);
    const Rx* i = first(QBPMSG_CFG_INTERVAL_TRACKING);
    const Rx* y = first(QBPMSG_CFG_DYNAMICS);
    const Rx* p = first(QBPMSG_CFG_POSPINNING);
    ASSERT_TRUE(a && o && i && y && p);
    EXPECT_EQ(a->words[21], 0x1E) << "the key of this start";
    EXPECT_EQ(a->words[6], 1);
    EXPECT_EQ(qbp_get32(o->words.data(), 10), 115200u);
    EXPECT_EQ(qbp_get32(o->words.data(), 12), 29u);
    EXPECT_EQ(qbp_get32(i->words.data(), 8), 0u);
    EXPECT_EQ(y->words[14], 7);
    EXPECT_EQ(p->words[12], 120);
    std::string logged = vrtest::read_file(log);
    for (const char* line : {"WARNING: stored algorithm settings (section 11, file 73) fail their check: "
                             "factory values used and stored\n",
                             "WARNING: stored port settings (section 0, file 83) fail their check",
                             "WARNING: stored interval navigation settings (section 28, file 92) fail their check",
                             "WARNING: stored dynamics settings (section 1, file 2) fail their check",
                             "WARNING: stored position pinning settings (section 17, file 78) fail their check"}) {
        size_t at = logged.find(line);
        EXPECT_NE(at, std::string::npos) << line << "\n" << logged;
        EXPECT_EQ(logged.find(line, at + 1), std::string::npos) << "once: " << line;
    }
    EXPECT_NE(stktest::trace().find("WARNING: stored algorithm settings"), std::string::npos);
    // Mended in the image: the vehicle part only, the pedestrian part waits
    // for its mode.
    ASSERT_EQ(reload(), 0);
    algo = file_words(73);
    EXPECT_EQ(algo[19], 0x1E);
    EXPECT_EQ(algo[15], 0x40);
    EXPECT_EQ(qbp_get32(file_words(83).data(), 6), 29u);
    EXPECT_EQ(qbp_get32(file_words(92).data(), 2), 0u);
    dyn = file_words(2);
    EXPECT_EQ(dyn[18], 7);
    EXPECT_EQ(file_words(78)[14], 120);
    FSH_DeInit();
    // The next start finds nothing to mend; the switch to pedestrian mode
    // mends that mode's part and keeps the mode.
    size_t before = vrtest::read_file(log).size();
    run([] {
        std::vector<uint16_t> v(SAPPSubsData.cache.algorithm + 6, SAPPSubsData.cache.algorithm + 22);
        v[0] = 0;
        send(QBPMSG_DATA_CFG, 11, 0x0001, 0, v);
        pump();
    });
    logged = vrtest::read_file(log).substr(before);
    EXPECT_EQ(count(QBPMSG_ERROR), 0);
    size_t at = logged.find("WARNING: stored algorithm settings (section 11, file 73) fail their check");
    EXPECT_NE(at, std::string::npos) << logged;
    EXPECT_EQ(logged.find("fail their check", at + 80), std::string::npos) << "only the pedestrian part: " << logged;
    int last = -1;
    for (size_t k = 0; k < rx().size(); ++k)
        if (rx()[k].words[0] == QBPMSG_CFG_ALGORITHM) last = (int)k;
    ASSERT_GE(last, 0);
    EXPECT_EQ(rx()[last].words[6], 0) << "the mode written stays";
    EXPECT_EQ(rx()[last].words[21], 31) << "the factory pedestrian post-filter";
    EXPECT_EQ(SAPPSubsData.configMode, 0);
    ASSERT_EQ(reload(), 0);
    algo = file_words(73);
    EXPECT_EQ(algo[0], 0);
    EXPECT_EQ(algo[15], 31);
    EXPECT_EQ(algo[19], 0x1E);
}
