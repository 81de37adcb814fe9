// Flash image: format, host files, flush, copies, validity, resize, compaction.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>

#include "fsh_fixture.h"

using namespace fshtest;

namespace {

uint16_t be16(const std::string& s, size_t off) {
    return (uint16_t)(((uint8_t)s[off] << 8) | (uint8_t)s[off + 1]);
}
uint32_t be32(const std::string& s, size_t off) {
    return ((uint32_t)be16(s, off) << 16) | be16(s, off + 2);
}

// A small fixed workload used by the round trip and the golden file check.
void workload(FshTest* t, std::vector<std::vector<uint16_t>>* expect) {
    (void)t;
    expect->assign(12, {});
    for (int id = 1; id <= 11; ++id) (*expect)[id] = pattern((uint16_t)id, (size_t)(id * 37 % 301 + 1));
}

}  // namespace

class FshImage : public FshTest {};

TEST_F(FshImage, FreshSystemCreatesSizedFileThenFormatsWithSequenceOne) {
    configure(3);
    EXPECT_EQ(FSH_Init(&cfg), FSH_ERR_NOT_INIT);
    std::string f = vrtest::read_file(path1());
    ASSERT_EQ(f.size(), 3u * 65536);
    EXPECT_EQ(be16(f, f.size() - 2), 0xABBA);
    EXPECT_EQ(FSH_GetState(), 2);
    ASSERT_EQ(FSH_Format(0, 0), 0);
    ASSERT_EQ(FSH_Init(&cfg), 0);
    EXPECT_EQ(FSH_GetState(), 1);

    f = vrtest::read_file(path1());
    ASSERT_EQ(f.size(), 3u * 65536);
    EXPECT_EQ(be16(f, 0), 0x5A1F);
    EXPECT_EQ(be16(f, 2), 0x2001);             // S-1 = 2, sequence 1
    EXPECT_EQ(be32(f, 4), 0x00800002u);        // first entry at unit 2, bit 23 kept
    uint32_t t = 3 * 65536 - 4;
    EXPECT_EQ(be16(f, t), 0x0100);             // trailer sequence 1
    EXPECT_EQ(be16(f, t + 2), 0);
    // One free entry spanning 8..T, leading to T.
    uint32_t w0 = be32(f, 8), w1 = be32(f, 12);
    EXPECT_EQ(w0 >> 20, 0u);
    EXPECT_EQ(w0 & 0x7FFFF, (3u * 65536 - 20) / 2);
    EXPECT_EQ(8 + (int32_t)((w1 & 0x7FFFF)) * 4, (int32_t)t);
    EXPECT_EQ(HOSTFS_CheckImage((const uint8_t*)f.data(), (uint32_t)f.size()), 0);
}

TEST_F(FshImage, RoundTripAcrossRestartAndGoldenFileBytes) {
    start(3);
    std::vector<std::vector<uint16_t>> expect;
    workload(this, &expect);
    for (int id = 11; id >= 1; --id) put((int16_t)id, expect[id]);
    // Rewrites, a delete and a grow.
    put(4, pattern(99, 500));
    expect[4] = pattern(99, 500);
    ASSERT_EQ(FSH_Delete(0, 7), 0);
    expect[7].clear();
    restart();
    for (int id = 1; id <= 11; ++id) {
        if (id == 7) {
            EXPECT_EQ(get(7), (std::vector<uint16_t>{0xDEAD, (uint16_t)FSH_ERR_ABSENT}));
            continue;
        }
        EXPECT_EQ(get((int16_t)id), expect[id]) << "file " << id;
    }
    std::string f = vrtest::read_file(path1());
    EXPECT_EQ(HOSTFS_CheckImage((const uint8_t*)f.data(), (uint32_t)f.size()), 0);
    // The same bytes on every host (native and big-endian).
    EXPECT_EQ(fnv1a(f), 3506364719u) << "golden";
}

TEST_F(FshImage, CopySelectionBySequence) {
    struct Case { uint8_t seq1, seq2; int loaded; } cases[] = {
        {250, 3, 2}, {3, 131, 1}, {3, 250, 1}, {7, 7, 1}, {10, 11, 2}, {11, 10, 1}, {0, 127, 2}, {0, 128, 1},
    };
    configure(1);
    ASSERT_EQ(FSH_Init(&cfg), FSH_ERR_NOT_INIT);
    ASSERT_EQ(FSH_Format(0, 0), 0);
    ASSERT_EQ(FSH_Init(&cfg), 0);
    put(5, {1});
    std::string a = vrtest::read_file(path1());
    put(5, {2});
    std::string b = vrtest::read_file(path1());
    ASSERT_EQ(FSH_DeInit(), 0);
    for (const Case& c : cases) {
        std::string x = a, y = b;
        uint32_t t = 65536 - 4;
        x[3] = (char)c.seq1; x[t] = (char)c.seq1;
        y[3] = (char)c.seq2; y[t] = (char)c.seq2;
        vrtest::write_file(dir.file("c1.img"), x);
        vrtest::write_file(dir.file("c2.img"), y);
        path1() = dir.file("c1.img");
        cfg.sectors = 1;
        cfg.flushInterval = 0;
        // Two copies.
        fshtest::path2() = dir.file("c2.img");
        ASSERT_EQ(FSH_Init(&cfg), 0);
        EXPECT_EQ(get(5), (std::vector<uint16_t>{(uint16_t)c.loaded}))
            << (int)c.seq1 << " vs " << (int)c.seq2;
        ASSERT_EQ(FSH_DeInit(), 0);
    }
}

TEST_F(FshImage, TwoCopiesAlternateAndNothingDirtyStillSwitches) {
    start(1, 0, true);
    std::string s1 = vrtest::read_file(path1()), s2 = vrtest::read_file(path2());
    uint8_t q1 = (uint8_t)s1[3], q2 = (uint8_t)s2[3];
    put(9, {1, 2, 3});
    std::string n1 = vrtest::read_file(path1()), n2 = vrtest::read_file(path2());
    // Exactly one copy moved on.
    EXPECT_NE((uint8_t)n1[3] != q1, (uint8_t)n2[3] != q2);
    bool wrote1 = (uint8_t)n1[3] != q1;
    put(9, {1, 2, 4});
    std::string m1 = vrtest::read_file(path1()), m2 = vrtest::read_file(path2());
    EXPECT_EQ((uint8_t)m1[3] != (uint8_t)n1[3], !wrote1);
    EXPECT_EQ((uint8_t)m2[3] != (uint8_t)n2[3], wrote1);
    // A flush with nothing to write still switches the target.
    uint16_t before = HOSTFS_data.flags & HOSTFS_F_CURRENT1;
    EXPECT_EQ(HOSTFS_FlushData(), 0);
    EXPECT_NE(HOSTFS_data.flags & HOSTFS_F_CURRENT1, before);
    // Both copies hold the data after two flushes.
    restart();
    EXPECT_EQ(get(9), (std::vector<uint16_t>{1, 2, 4}));
    for (const std::string& p : {path1(), path2()}) {
        std::string f = vrtest::read_file(p);
        EXPECT_EQ(HOSTFS_CheckImage((const uint8_t*)f.data(), (uint32_t)f.size()), 0) << p;
    }
}

TEST_F(FshImage, TruncatedCopyIsRecoveredFromTheOtherAndRewritten) {
    start(2, 0, true);
    for (int id = 1; id <= 20; ++id) put((int16_t)id, pattern((uint16_t)id, 200));
    put(20, pattern(77, 200));
    put(21, pattern(21, 5));  // two flushes: both copies hold everything
    ASSERT_EQ(FSH_DeInit(), 0);
    // Cut copy 1 short as a broken flush would.
    ASSERT_EQ(truncate(path1().c_str(), 70000), 0);
    ASSERT_EQ(FSH_Init(&cfg), 0);
    EXPECT_EQ(get(20), pattern(77, 200));
    EXPECT_EQ(get(21), pattern(21, 5));
    // A valid copy was loaded: the image is not replaced, nothing is kept.
    EXPECT_NE(access((path1() + ".bad").c_str(), F_OK), 0);
    // The next flushes bring the damaged copy back in step.
    put(22, {5});
    put(23, {6});
    ASSERT_EQ(FSH_DeInit(), 0);
    for (const std::string& p : {path1(), path2()}) {
        std::string f = vrtest::read_file(p);
        EXPECT_EQ(HOSTFS_CheckImage((const uint8_t*)f.data(), (uint32_t)f.size()), 0) << p;
    }
    // Copy 1 alone holds everything.
    path2().clear();
    ASSERT_EQ(FSH_Init(&cfg), 0);
    for (int id = 1; id <= 19; ++id) EXPECT_EQ(get((int16_t)id), pattern((uint16_t)id, 200));
    EXPECT_EQ(get(20), pattern(77, 200));
    EXPECT_EQ(get(23), (std::vector<uint16_t>{6}));
}

namespace {
const char* g_killAt = nullptr;
int kill_hook(const char* point) {
    if (g_killAt && strcmp(point, g_killAt) == 0) _exit(9);
    return 0;
}
// A child process rewrites file id with data and dies at the flush point;
// returns its exit status (9 when it died there).
int rewrite_and_die(const char* point, int16_t id, const std::vector<uint16_t>& data) {
    pid_t pid = fork();
    if (pid == 0) {
        g_killAt = point;
        HOSTFS_flushPointHook = kill_hook;
        FSH_FILE_HANDLE* h = nullptr;
        if (FSH_Open(0, id, FSH_MODE_W, &h) == 0) {
            FSH_Write(0, data.data(), (int16_t)data.size(), h);
            FSH_Close(0, h);  // the flush dies at the point
        }
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
}  // namespace

TEST_F(FshImage, SingleCopySurvivesCrashBetweenTemporaryWriteAndRename) {
    start(2);
    put(3, pattern(3, 100));
    std::string before = vrtest::read_file(path1());
    ASSERT_EQ(rewrite_and_die("temp", 3, pattern(4, 90)), 9);  // dies before the rename
    // The temporary file is complete but was never renamed.
    std::string tmp = vrtest::read_file(path1() + ".tmp");
    EXPECT_EQ(tmp.size(), 2u * 65536);
    EXPECT_TRUE(vrtest::read_file(path1()) == before);
    // The parent's own state is a restart of the daemon: forget and reload.
    forget_state();
    ASSERT_EQ(FSH_Init(&cfg), 0);
    EXPECT_EQ(get(3), pattern(3, 100));
}

namespace {
// Host files of a test that hold a valid image.
int valid_copies(const std::vector<std::string>& paths) {
    int n = 0;
    for (const std::string& p : paths) {
        std::string f = vrtest::read_file(p);
        if (!f.empty() && HOSTFS_CheckImage((const uint8_t*)f.data(), (uint32_t)f.size()) == 0) ++n;
    }
    return n;
}
int fail_hook(const char* point) { return g_killAt && strcmp(point, g_killAt) == 0 ? -1 : 0; }
}  // namespace

// Once a flush has completed, the process killed at any point of a later
// flush (to either copy) leaves a valid copy: the old data until the new
// copy is in place, then the new.
TEST_F(FshImage, KillAtEveryPointOfAFlushLeavesAValidCopy) {
    const char* points[] = {"write", "temp", "renamed"};
    for (bool two : {false, true}) {
        for (int later = 0; later < 2; ++later) {  // which copy takes the cut flush
            for (const char* point : points) {
                SCOPED_TRACE(std::string(two ? "two copies, " : "one copy, ") + "flush " +
                             std::to_string(later) + ", " + point);
                for (const std::string& p : {dir.file("flash1.img"), dir.file("flash2.img")}) {
                    remove(p.c_str());
                    remove((p + ".tmp").c_str());
                }
                start(1, 0, two);  // formatted: the first completed flush
                std::vector<std::string> copies = {path1()};
                if (two) copies.push_back(path2());
                put(3, pattern(3, 50));
                for (int k = 0; k < later; ++k) put((int16_t)(10 + k), pattern(10, 5));
                EXPECT_EQ(rewrite_and_die(point, 3, pattern(5, 60)), 9);
                EXPECT_GE(valid_copies(copies), 1);
                forget_state();
                ASSERT_EQ(FSH_Init(&cfg), 0);
                // Renamed: the new copy is the newer one; before: the old data.
                bool renamed = strcmp(point, "renamed") == 0;
                EXPECT_EQ(get(3), renamed ? pattern(5, 60) : pattern(3, 50));
                ASSERT_EQ(FSH_DeInit(), 0);
            }
        }
    }
}

// A flush that fails part way (a write, the disk full) removes its
// temporary file and leaves the host file as it was; the next one succeeds.
TEST_F(FshImage, FailedFlushRemovesItsTemporaryFile) {
    for (bool two : {false, true}) {
        for (const char* point : {"write", "temp"}) {
            SCOPED_TRACE(std::string(two ? "two copies, " : "one copy, ") + point);
            for (const std::string& p : {dir.file("flash1.img"), dir.file("flash2.img")}) remove(p.c_str());
            start(1, 0, two);
            put(3, pattern(3, 50));
            put(4, pattern(4, 5));
            std::string before1 = vrtest::read_file(path1());
            std::string before2 = two ? vrtest::read_file(path2()) : std::string();
            g_killAt = point;
            HOSTFS_flushPointHook = fail_hook;
            FSH_FILE_HANDLE* h = nullptr;
            ASSERT_EQ(FSH_Open(0, 3, FSH_MODE_W, &h), 0);
            std::vector<uint16_t> v = pattern(6, 70);
            ASSERT_EQ(FSH_Write(0, v.data(), 70, h), 70);
            EXPECT_EQ(FSH_Close(0, h), FSH_ERR_HOST_FILE);
            HOSTFS_flushPointHook = nullptr;
            g_killAt = nullptr;
            EXPECT_NE(access((path1() + ".tmp").c_str(), F_OK), 0);
            if (two) {
                EXPECT_NE(access((path2() + ".tmp").c_str(), F_OK), 0);
            }
            EXPECT_TRUE(vrtest::read_file(path1()) == before1);
            if (two) {
                EXPECT_TRUE(vrtest::read_file(path2()) == before2);
            }
            // The next flushes write what the failed one could not.
            put(5, pattern(5, 3));
            put(5, pattern(5, 4));
            ASSERT_EQ(FSH_DeInit(), 0);
            ASSERT_EQ(FSH_Init(&cfg), 0);
            EXPECT_EQ(get(3), pattern(6, 70));
            EXPECT_EQ(get(5), pattern(5, 4));
            ASSERT_EQ(FSH_DeInit(), 0);
        }
    }
}

// The same on a real full file system: a small tmpfs in a mount namespace of
// a child process (skipped where no mount namespace can be made).
TEST_F(FshImage, FlushOnAFullFileSystemRemovesItsTemporaryFile) {
    std::string small = dir.file("small");
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", small.c_str(), "tmpfs", 0, "size=192k") != 0)
            _exit(77);
        path1() = small + "/flash.img";
        path2().clear();
        FSH_CONFIGURATION c{};
        c.sectors = 1;
        c.flushBlockSize = 2;
        if (FSH_Init(&c) != FSH_ERR_NOT_INIT || FSH_Format(0, 0) != 0 || FSH_Init(&c) != 0) _exit(10);
        std::string before = vrtest::read_file(path1());
        if (before.size() != 65536) _exit(11);
        // Fill the rest of the file system.
        std::string filler = small + "/filler";
        FILE* f = fopen(filler.c_str(), "wb");
        if (!f) _exit(12);
        static char block[4096];
        while (fwrite(block, 1, sizeof block, f) == sizeof block && fflush(f) == 0) {
        }
        fclose(f);
        FSH_FILE_HANDLE* h = nullptr;
        std::vector<uint16_t> v = pattern(7, 40);
        if (FSH_Open(0, 7, FSH_MODE_W, &h) != 0 || FSH_Write(0, v.data(), 40, h) != 40) _exit(13);
        if (FSH_Close(0, h) != FSH_ERR_HOST_FILE) _exit(14);
        if (access((path1() + ".tmp").c_str(), F_OK) == 0) _exit(15);
        if (vrtest::read_file(path1()) != before) _exit(16);
        // Space again: the next flush succeeds.
        remove(filler.c_str());
        if (FSH_Open(0, 8, FSH_MODE_W, &h) != 0 || FSH_Write(0, v.data(), 40, h) != 40 || FSH_Close(0, h) != 0)
            _exit(17);
        FSH_DeInit();
        if (FSH_Init(&c) != 0) _exit(18);
        std::vector<uint16_t> got7 = get(7), got8 = get(8);
        if (got7 != v || got8 != v) _exit(19);
        FSH_DeInit();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed";
}

TEST_F(FshImage, ValidityCheckRefusesDamagedImages) {
    start(1);
    put(2, pattern(2, 20));
    put(6, pattern(6, 7));
    ASSERT_EQ(FSH_DeInit(), 0);
    const std::string good = vrtest::read_file(path1());
    ASSERT_EQ(HOSTFS_CheckImage((const uint8_t*)good.data(), (uint32_t)good.size()), 0);
    // Entry offsets in the good image: physical order 8 (file 2 at the
    // front of the free space), file 6 after it, then the free entry.
    uint32_t e2 = 8, e6 = e2 + (20 + 5) / 2 * 4;
    auto set32 = [](std::string& s, size_t off, uint32_t v) {
        s[off] = (char)(v >> 24); s[off + 1] = (char)(v >> 16); s[off + 2] = (char)(v >> 8); s[off + 3] = (char)v;
    };
    struct Case { const char* what; void (*mutate)(std::string&, uint32_t, uint32_t, decltype(set32)&); } cases[] = {
        {"bad magic", [](std::string& s, uint32_t, uint32_t, decltype(set32)&) { s[0] = 0; }},
        {"trailer sequence", [](std::string& s, uint32_t, uint32_t, decltype(set32)&) { s[65532] ^= 1; }},
        {"size past T", [](std::string& s, uint32_t a, uint32_t, decltype(set32)& w) { w(s, a, (2u << 20) | 0x7FFF0); }},
        {"chain into data", [](std::string& s, uint32_t a, uint32_t, decltype(set32)& w) {
             uint32_t w1 = be32(s, a + 4); w(s, a + 4, (w1 & ~0x7FFFFu) | 3); }},
        {"chain loops", [](std::string& s, uint32_t, uint32_t b, decltype(set32)& w) {
             uint32_t w1 = be32(s, b + 4); w(s, b + 4, (w1 & ~0x7FFFFu) | 0); }},
        {"ids not ascending", [](std::string& s, uint32_t a, uint32_t, decltype(set32)& w) {
             uint32_t w0 = be32(s, a); w(s, a, (w0 & 0xFFFFF) | (9u << 20)); }},
        {"first entry past T", [](std::string& s, uint32_t, uint32_t, decltype(set32)& w) { w(s, 4, 0x00803FFF + 1); }},
        {"id after free", [](std::string& s, uint32_t, uint32_t b, decltype(set32)& w) {
             // file 6 becomes free while it still leads to the free entry, and
             // the last free entry gets an id.
             uint32_t w0 = be32(s, b); w(s, b, w0 & 0xFFFFF);
             uint32_t fe = b + (7 + 5) / 2 * 4; uint32_t f0 = be32(s, fe); w(s, fe, f0 | (4000u << 20)); }},
    };
    for (auto& c : cases) {
        std::string bad = good;
        c.mutate(bad, e2, e6, set32);
        EXPECT_EQ(HOSTFS_CheckImage((const uint8_t*)bad.data(), (uint32_t)bad.size()), FSH_ERR_INVALID_COPY) << c.what;
        // The daemon refuses the file and starts over rather than reading it.
        vrtest::write_file(path1(), bad);
        EXPECT_EQ(FSH_Init(&cfg), FSH_ERR_NOT_INIT) << c.what;
        ASSERT_EQ(FSH_DeInit(), 0);
    }
    // Short file.
    EXPECT_EQ(HOSTFS_CheckImage((const uint8_t*)good.data(), 1000), FSH_ERR_INVALID_COPY);
}

TEST_F(FshImage, ImageGrowsToConfiguredSectorsAndCountIsRaised) {
    start(3);
    put(1, pattern(1, 300));
    put(2, pattern(2, 40));
    ASSERT_EQ(FSH_DeInit(), 0);
    cfg.sectors = 4;
    ASSERT_EQ(FSH_Init(&cfg), 0);
    EXPECT_EQ(HOSTFS_Trailer(), 4u * 65536 - 4);
    EXPECT_EQ(check_memory_image(), 0);
    EXPECT_EQ(get(1), pattern(1, 300));
    put(3, pattern(3, 60000 / 2));  // needs the new sector
    ASSERT_EQ(FSH_DeInit(), 0);
    EXPECT_EQ(vrtest::read_file(path1()).size(), 4u * 65536);
    cfg.sectors = 2;
    ASSERT_EQ(FSH_Init(&cfg), 0);
    EXPECT_EQ(cfg.sectors, 4);
    EXPECT_EQ(get(3), pattern(3, 30000));
    EXPECT_EQ(get(2), pattern(2, 40));
}

TEST_F(FshImage, SectorCountAboveSixteenIsRefused) {
    configure(17);
    EXPECT_EQ(FSH_Init(&cfg), FSH_ERR_INIT);
    EXPECT_EQ(FSH_Format(0, 0), FSH_ERR_NOT_INIT);
    FSH_FILE_HANDLE* h = nullptr;
    EXPECT_EQ(FSH_Open(0, 1, FSH_MODE_R, &h), FSH_ERR_NOT_INIT);
}

TEST_F(FshImage, NoPrimaryPathGivesInitError) {
    configure(1);
    path1().clear();
    EXPECT_EQ(FSH_Init(&cfg), FSH_ERR_INIT);
    EXPECT_EQ(FSH_Init(&cfg), FSH_ERR_INIT);  // initialised, not loaded
}

TEST_F(FshImage, UnwritableHostFileGivesHostFileError) {
    configure(1);
    path1() = dir.file("missing-dir/flash.img");
    EXPECT_EQ(FSH_Init(&cfg), FSH_ERR_HOST_FILE);
    FSH_FILE_HANDLE* h = nullptr;
    EXPECT_EQ(FSH_Open(0, 1, FSH_MODE_R, &h), FSH_ERR_NOT_INIT);
}

// ---------------------------------------------------------------- resize

namespace {
struct Layout {
    uint32_t entry;
    uint16_t id;
    uint32_t size;
};
std::vector<Layout> physical() {
    std::vector<Layout> v;
    uint32_t t = HOSTFS_Trailer();
    for (uint32_t e = 8; e < t; e = HOSTFS_EntryEnd(e)) v.push_back({e, HOSTFS_EntryId(e), HOSTFS_EntrySize(e)});
    return v;
}
}  // namespace

class FshResize : public FshTest {
protected:
    void SetUp() override {
        FshTest::SetUp();
        start(1, 30);  // deferred: no host-file work during the cases
    }
    // Files a (id 10) and b (id 20) back to back at the front of the image.
    void two_files(uint32_t sa, uint32_t sb) {
        put(10, pattern(10, sa));
        if (sb) put(20, pattern(20, sb));
    }
};

TEST_F(FshResize, ShrinkWithUsedEntryBehindLeavesFreeEntryEndingWhereFileEnded) {
    two_files(11, 3);
    uint32_t a = entry_of(10);
    uint32_t oldEnd = HOSTFS_EntryEnd(a);
    ASSERT_EQ(HOSTFS_ResizeFile(a, 2), 0);
    EXPECT_EQ(entry_of(10), a);
    EXPECT_EQ(HOSTFS_EntrySize(a), 2u);
    uint32_t f = HOSTFS_EntryEnd(a);
    EXPECT_EQ(HOSTFS_EntryId(f), 0);
    EXPECT_EQ(HOSTFS_EntryEnd(f), oldEnd);
    EXPECT_EQ(HOSTFS_EntryWord0(a) & FSH_W0_RESIZED, FSH_W0_RESIZED);
    EXPECT_EQ(check_memory_image(), 0);
    std::vector<uint16_t> want = pattern(10, 11);
    want.resize(2);
    EXPECT_EQ(get(10), want);
}

TEST_F(FshResize, TableOfCases) {
    struct Case {
        const char* what;
        uint32_t sa, sb;       // sizes of a and b (0: no b)
        bool deleteB;          // b deleted and compacted away: a free neighbour
        int32_t newSize;
        int expect;
        bool moved;            // a's entry moved
        int freeAfterA;        // -1 don't care, 0 entry after a has an id, 1 free, 2 T
    } cases[] = {
        {"grow into free tail", 10, 0, false, 40, 0, false, 1},
        {"shrink next to free tail", 40, 0, false, 10, 0, false, 1},
        {"grow followed by used entry moves", 10, 6, false, 30, 0, true, -1},
        {"shrink by 3 with used entry behind moves", 10, 6, false, 7, 0, true, -1},
        {"shrink by 5 with used entry behind stays", 10, 6, false, 5, 0, false, 1},
        {"same size", 10, 6, false, 10, 0, false, 0},
        {"negative size", 10, 6, false, -1, FSH_ERR_PARAM, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(FSH_Format(0, 0), 0);
        two_files(c.sa, c.sb);
        uint32_t a = entry_of(10);
        ASSERT_NE(a, 0u);
        EXPECT_EQ(HOSTFS_ResizeFile(a, c.newSize), c.expect);
        EXPECT_EQ(check_memory_image(), 0);
        uint32_t a2 = entry_of(10);
        ASSERT_NE(a2, 0u);
        EXPECT_EQ(a2 != a, c.moved);
        if (c.expect == 0) {
            EXPECT_EQ(HOSTFS_EntrySize(a2), (uint32_t)c.newSize);
            // The kept words are unchanged (grown words are written by the caller).
            size_t keep = std::min<size_t>(c.sa, (size_t)c.newSize);
            std::vector<uint16_t> got = get(10);
            ASSERT_EQ(got.size(), (size_t)c.newSize);
            std::vector<uint16_t> want = pattern(10, c.sa);
            EXPECT_EQ(std::vector<uint16_t>(got.begin(), got.begin() + keep),
                      std::vector<uint16_t>(want.begin(), want.begin() + keep));
        }
        if (c.freeAfterA >= 0) {
            uint32_t s = HOSTFS_EntryEnd(a2);
            int kind = s == HOSTFS_Trailer() ? 2 : (HOSTFS_EntryId(s) ? 0 : 1);
            EXPECT_EQ(kind, c.freeAfterA);
        }
        if (c.sb) {
            EXPECT_EQ(get(20), pattern(20, c.sb));
        }
        if (c.moved) {
            // The old place became free space and ends the chain.
            EXPECT_EQ(HOSTFS_EntryId(a), 0);
        }
    }
}

TEST_F(FshResize, GrowIntoFreeNeighbourOfGrowthLessFourIsDoneInPlace) {
    // a (10 words), hole of a deleted 8-word file, then c: compaction is not
    // run, so make the hole by shrinking b into free space.
    put(10, pattern(10, 10));
    put(20, pattern(20, 18));
    put(30, pattern(30, 4));
    uint32_t b = entry_of(20);
    // b shrinks by 14: it leaves a free entry of 2 * 7 - 4 = 10 words behind it
    ASSERT_EQ(HOSTFS_ResizeFile(b, 4), 0);
    uint32_t f = HOSTFS_EntryEnd(b);
    ASSERT_EQ(HOSTFS_EntryId(f), 0);
    uint32_t fs = HOSTFS_EntrySize(f);
    ASSERT_EQ(fs, 10u);
    uint32_t fend = HOSTFS_EntryEnd(f);
    // Growth of exactly fs + 4 words absorbs the free entry.
    ASSERT_EQ(HOSTFS_ResizeFile(b, 4 + (int32_t)fs + 4), 0);
    EXPECT_EQ(entry_of(20), b);
    EXPECT_EQ(HOSTFS_EntryEnd(b), fend);
    EXPECT_EQ(check_memory_image(), 0);
    std::vector<uint16_t> want = pattern(20, 18);
    want.resize(4);
    want.resize(18, 0xFFFF);
    std::vector<uint16_t> got = get(20);
    ASSERT_EQ(got.size(), 18u);
    EXPECT_EQ(std::vector<uint16_t>(got.begin(), got.begin() + 4), std::vector<uint16_t>(want.begin(), want.begin() + 4));
    EXPECT_EQ(get(30), pattern(30, 4));
}

TEST_F(FshResize, MovedFileNextToFreeSpaceMergesWithIt) {
    put(10, pattern(10, 10));
    put(20, pattern(20, 30));
    put(30, pattern(30, 4));
    uint32_t b = entry_of(20);
    ASSERT_EQ(HOSTFS_ResizeFile(b, 10), 0);  // b shrinks, a free entry follows it
    uint32_t a = entry_of(10);
    ASSERT_EQ(HOSTFS_ResizeFile(a, 200), 0); // a must move
    EXPECT_NE(entry_of(10), a);
    EXPECT_EQ(HOSTFS_EntryId(a), 0);
    EXPECT_EQ(HOSTFS_EntryEnd(a), b);        // a's old place is free up to b
    ASSERT_EQ(HOSTFS_ResizeFile(entry_of(20), 300), 0);  // b moves; merges with the free entry after it
    uint32_t fb = b;
    EXPECT_EQ(HOSTFS_EntryId(fb), 0);
    EXPECT_EQ(HOSTFS_EntryEnd(fb), entry_of(30));
    EXPECT_EQ(check_memory_image(), 0);
    std::vector<uint16_t> w10 = pattern(10, 10); w10.resize(200, 0);
    std::vector<uint16_t> w20 = pattern(20, 10); w20.resize(300, 0);
    EXPECT_EQ(get(10), w10);
    EXPECT_EQ(get(20), w20);
    EXPECT_EQ(get(30), pattern(30, 4));
}

TEST_F(FshResize, NoSpaceToGrowGivesMinus23) {
    put(10, pattern(10, 10));
    put(20, pattern(20, 10));
    EXPECT_EQ(HOSTFS_ResizeFile(entry_of(10), 40000), FSH_ERR_NO_SPACE_GROW);
    EXPECT_EQ(check_memory_image(), 0);
    EXPECT_EQ(get(10), pattern(10, 10));
    EXPECT_EQ(HOSTFS_ResizeFile(0, 5), FSH_ERR_PARAM);
    EXPECT_EQ(HOSTFS_ResizeFile(HOSTFS_EntryEnd(entry_of(20)), 5), FSH_ERR_PARAM);  // free entry
}

TEST_F(FshResize, CompactionKeepsEveryPresentFileAndLeavesOneFreeEntry) {
    for (int id = 1; id <= 30; ++id) put((int16_t)id, pattern((uint16_t)id, (size_t)(id * 53 % 400 + 1)));
    for (int id = 2; id <= 30; id += 3) ASSERT_EQ(FSH_Delete(0, (int16_t)id), 0);
    // Moved files leave holes too.
    put(4, pattern(44, 700));
    int16_t recl = 0;
    FSH_SystemReclaimStatus(&recl, nullptr, nullptr);
    ASSERT_GT(recl, 0);
    ASSERT_EQ(FSH_Reclaim(0, 1), 0);
    EXPECT_EQ(check_memory_image(), 0);
    std::vector<Layout> l = physical();
    ASSERT_FALSE(l.empty());
    for (size_t i = 0; i + 1 < l.size(); ++i) EXPECT_NE(l[i].id, 0) << i;
    EXPECT_EQ(l.back().id, 0);
    EXPECT_EQ(HOSTFS_EntryEnd(l.back().entry), HOSTFS_Trailer());
    for (int id = 1; id <= 30; ++id) {
        if (id % 3 == 2) {
            EXPECT_EQ(entry_of((int16_t)id), 0u) << id;
            continue;
        }
        EXPECT_EQ(get((int16_t)id), id == 4 ? pattern(44, 700) : pattern((uint16_t)id, (size_t)(id * 53 % 400 + 1))) << id;
    }
    FSH_SystemReclaimStatus(&recl, nullptr, nullptr);
    EXPECT_EQ(recl, 0);
    EXPECT_EQ(FSH_Reclaim(0, 2), FSH_ERR_MODE);
    // And across a restart.
    ASSERT_EQ(FSH_DeInit(), 0);
    ASSERT_EQ(FSH_Init(&cfg), 0);
    EXPECT_EQ(get(4), pattern(44, 700));
}
