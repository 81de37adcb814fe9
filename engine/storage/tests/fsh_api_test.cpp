// Flash file interface: modes, handles, lazy truncation, seeks, status, lock.
#include "fsh_fixture.h"

using namespace fshtest;

// Runs the FSH_ file calls on a started one-sector image and checks return codes, file contents,
// entry flags and, in some tests, the bytes of the host file. SetUp starts the image for each
// test; tests that need a failed load or another flush interval call FSH_DeInit first and then
// FSH_Init again. Files are mostly prepared with put and checked with get, while open hands out a
// handle where modes, positions or flags matter. Handles are scarce, so a test has to close what
// it opens.
class FshApi : public FshTest {
protected:
    void SetUp() override {
        FshTest::SetUp();
        start(1);
    }
    // A failed open is recorded but does not stop the test: the caller goes on with whatever
    // handle came back, which is null if FSH_Open did not set it.
    FSH_FILE_HANDLE* open(int16_t id, int16_t mode) {
        FSH_FILE_HANDLE* h = nullptr;
        EXPECT_EQ(FSH_Open(0, id, mode, &h), 0) << "open " << id << " mode " << mode;
        return h;
    }
};

TEST_F(FshApi, ReadOfMissingFileAndCreationByWPlus) {
    FSH_FILE_HANDLE* h = nullptr;
    EXPECT_EQ(FSH_Open(0, 12, FSH_MODE_R, &h), FSH_ERR_ABSENT);
    EXPECT_EQ(FSH_Open(0, 12, FSH_MODE_RP, &h), FSH_ERR_ABSENT);
    h = open(12, FSH_MODE_WP);
    uint16_t buf[4];
    EXPECT_EQ(FSH_Read(0, buf, 4, h), 0);
    EXPECT_EQ(FSH_EofFile(h), 1);
    EXPECT_EQ(FSH_Close(0, h), 0);
    EXPECT_EQ(get(12), std::vector<uint16_t>{});
}

TEST_F(FshApi, ModesIdsAndHandles) {
    // Ids 0, 4096 and -1 are refused whatever the mode, and modes 0 and 7 are refused for a good
    // id. Adding 0x10 to a valid mode does not make it invalid.
    struct Case { int16_t id, mode; int expect; } cases[] = {
        {0, FSH_MODE_W, FSH_ERR_PARAM}, {4096, FSH_MODE_W, FSH_ERR_PARAM}, {-1, FSH_MODE_W, FSH_ERR_PARAM},
        {5, 0, FSH_ERR_MODE}, {5, 7, FSH_ERR_MODE}, {5, 0x10 | FSH_MODE_W, 0},
    };
    for (const Case& c : cases) {
        FSH_FILE_HANDLE* h = nullptr;
        EXPECT_EQ(FSH_Open(0, c.id, c.mode, &h), c.expect) << c.id << "/" << c.mode;
        // The accepted case must give its handle back, or the three opens below would run out of
        // handles.
        if (c.expect == 0) FSH_Close(0, h);
    }
    FSH_FILE_HANDLE* a = open(1, FSH_MODE_W);
    FSH_FILE_HANDLE* b = open(2, FSH_MODE_W);
    FSH_FILE_HANDLE* c = open(3, FSH_MODE_W);
    FSH_FILE_HANDLE* d = nullptr;
    // Three open handles use up the supply, so a fourth open fails even for another file. Closing
    // b frees the place that d takes further down.
    EXPECT_EQ(FSH_Open(0, 4, FSH_MODE_W, &d), FSH_ERR_NO_HANDLE);
    EXPECT_EQ(FSH_Close(0, b), 0);
    EXPECT_EQ(FSH_Close(0, b), FSH_ERR_BAD_HANDLE);
    EXPECT_EQ(FSH_Close(0, nullptr), FSH_ERR_BAD_HANDLE);
    FSH_FILE_HANDLE stray{};
    // A nonzero mode must not be enough to pass as open: this handle never came from FSH_Open, so
    // closing it is refused.
    stray.mode = 1;
    EXPECT_EQ(FSH_Close(0, &stray), FSH_ERR_BAD_HANDLE);
    d = open(4, FSH_MODE_W);
    uint16_t w = 7;
    EXPECT_EQ(FSH_Read(0, &w, 1, a), FSH_ERR_MODE);         // read in w
    EXPECT_EQ(FSH_Write(0, &w, -1, a), FSH_ERR_PARAM);
    // A count of zero is a valid write of nothing, unlike the negative count above.
    EXPECT_EQ(FSH_Write(0, &w, 0, a), 0);
    FSH_Close(0, a);
    FSH_Close(0, c);
    FSH_Close(0, d);
    put(9, {1, 2});
    FSH_FILE_HANDLE* r = open(9, FSH_MODE_R);
    EXPECT_EQ(FSH_Write(0, &w, 1, r), FSH_ERR_MODE);         // write in r
    uint16_t two[2];
    EXPECT_EQ(FSH_Read(0, two, -1, r), FSH_ERR_PARAM);
    FSH_Close(0, r);
    FSH_FILE_HANDLE* ap = open(9, FSH_MODE_A);
    // Append mode starts at the end, here position 2, so the 7 lands behind 1 and 2. The value is
    // still 7 because the refused read above left w alone.
    EXPECT_EQ(FSH_Tell(0, ap), 2);
    EXPECT_EQ(FSH_Read(0, two, 1, ap), FSH_ERR_MODE);        // read in a
    EXPECT_EQ(FSH_Write(0, &w, 1, ap), 1);
    FSH_Close(0, ap);
    EXPECT_EQ(get(9), (std::vector<uint16_t>{1, 2, 7}));
}

TEST_F(FshApi, LazyTruncation) {
    put(20, pattern(20, 10));
    uint32_t e = entry_of(20);
    // Opened w and closed without a write: the entry keeps its words.
    FSH_FILE_HANDLE* h = open(20, FSH_MODE_W);
    EXPECT_EQ(FSH_Close(0, h), 0);
    EXPECT_EQ(entry_of(20), e);
    EXPECT_EQ(HOSTFS_EntrySize(e), 10u);
    EXPECT_TRUE(HOSTFS_EntryWord1(e) & FSH_W1_TRUNCATED);
    // ... but reads as empty until written.
    EXPECT_EQ(get(20), std::vector<uint16_t>{});
    h = open(20, FSH_MODE_WP);
    uint16_t buf[16];
    EXPECT_EQ(FSH_Read(0, buf, 16, h), 0);
    // Seeks go by the truncated length: position 3 is past the end of an empty file, although the
    // entry still holds 10 words.
    EXPECT_EQ(FSH_Seek(0, h, 3, 1), FSH_ERR_SEEK);
    std::vector<uint16_t> four = {4, 3, 2, 1};
    EXPECT_EQ(FSH_Write(0, four.data(), 4, h), 4);
    EXPECT_EQ(FSH_Close(0, h), 0);
    EXPECT_EQ(get(20), four);
    EXPECT_EQ(HOSTFS_EntrySize(entry_of(20)), 4u);
    // Rewriting the same length does not move the file.
    e = entry_of(20);
    put(20, {9, 9, 9, 9});
    EXPECT_EQ(entry_of(20), e);
}

TEST_F(FshApi, SeekTellAndEnd) {
    put(30, pattern(30, 25));
    FSH_FILE_HANDLE* h = open(30, FSH_MODE_RP);
    // Origin 0 counts from the current position, 1 from the start and 2 from the end. The rows
    // build on each other: 10 from the start, then 5 more gives 15, and -16 would give -1, so it
    // is refused and the position stays 15. The end itself, 25, is a valid position; 26 is not.
    struct Case { int32_t off; int16_t origin; int expect; int32_t pos; } cases[] = {
        {0, 2, 0, 25}, {1, 2, FSH_ERR_SEEK, 25}, {-25, 2, 0, 0}, {-1, 1, FSH_ERR_SEEK, 0},
        {26, 1, FSH_ERR_SEEK, 0}, {10, 1, 0, 10}, {5, 0, 0, 15}, {-16, 0, FSH_ERR_SEEK, 15},
        {0, 3, FSH_ERR_SEEK, 15}, {0, -1, FSH_ERR_SEEK, 15},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FSH_Seek(0, h, c.off, c.origin), c.expect) << c.off << "/" << c.origin;
        EXPECT_EQ(FSH_Tell(0, h), c.pos);
    }
    uint16_t buf[40];
    // Only 25 - 15 = 10 words are left, so a request for 40 comes back short instead of failing.
    EXPECT_EQ(FSH_Read(0, buf, 40, h), 10);
    EXPECT_EQ(buf[0], pattern(30, 25)[15]);
    EXPECT_EQ(FSH_EofFile(h), 1);
    EXPECT_EQ(FSH_Read(0, buf, 40, h), 0);
    // A write past the end grows the file; a null source writes zeros.
    EXPECT_EQ(FSH_Write(0, nullptr, 3, h), 3);
    FSH_Close(0, h);
    std::vector<uint16_t> want = pattern(30, 25);
    want.insert(want.end(), {0, 0, 0});
    EXPECT_EQ(get(30), want);
}

TEST_F(FshApi, SameDataTwiceMarksNothing) {
    put(40, pattern(40, 30));
    ASSERT_EQ(HOSTFS_FlushData(), 0);  // write-through already flushed: nothing pending
    uint32_t e = entry_of(40);
    EXPECT_EQ(HOSTFS_EntryWord1(e) & (FSH_W1_DATA_DIRTY | FSH_W1_HDR_DIRTY), 0u);
    std::string before = vrtest::read_file(path1());
    FSH_FILE_HANDLE* h = open(40, FSH_MODE_RP);
    std::vector<uint16_t> same = pattern(40, 30);
    // Words equal to the stored ones still count as written, so the result is 30, but neither the
    // entry's dirty flag nor the global changed flag is set. The close then has nothing to flush.
    EXPECT_EQ(FSH_Write(0, same.data(), 30, h), 30);
    EXPECT_EQ(HOSTFS_EntryWord1(e) & FSH_W1_DATA_DIRTY, 0u);
    EXPECT_EQ(HOSTFS_data.flags & HOSTFS_F_CHANGED, 0);
    EXPECT_EQ(FSH_Close(0, h), 0);
    EXPECT_TRUE(vrtest::read_file(path1()) == before);  // no flush happened
}

TEST_F(FshApi, DeleteOpenAndMissingAndAppendToDeleted) {
    put(50, pattern(50, 8));
    FSH_FILE_HANDLE* h = open(50, FSH_MODE_R);
    // An open file cannot be deleted, so the handle has to be closed first. Deleting a file that
    // does not exist, such as 51 below, succeeds.
    EXPECT_EQ(FSH_Delete(0, 50), FSH_ERR_FILE_OPEN);
    FSH_Close(0, h);
    EXPECT_EQ(FSH_Delete(0, 50), 0);
    EXPECT_EQ(FSH_Delete(0, 51), 0);
    FSH_FILE_HANDLE* x = nullptr;
    EXPECT_EQ(FSH_Open(0, 50, FSH_MODE_R, &x), FSH_ERR_ABSENT);
    // A deleted file opened for appending is empty.
    h = open(50, FSH_MODE_AP);
    EXPECT_EQ(FSH_Tell(0, h), 0);
    uint16_t buf[10];
    EXPECT_EQ(FSH_Read(0, buf, 10, h), 0);
    uint16_t v[2] = {5, 6};
    EXPECT_EQ(FSH_Write(0, v, 2, h), 2);
    FSH_Close(0, h);
    EXPECT_EQ(get(50), (std::vector<uint16_t>{5, 6}));
}

TEST_F(FshApi, SystemStatusLevels) {
    // The result is 1000 when free space does not exceed the reserve. Otherwise the rows fit
    // reclaimable * 1000 / (reclaimable + free - reserve), rounded down: 2, 10, 2 gives 2000 / 10
    // = 200, and 1, 2, 0 gives 1000 / 3 = 333.
    struct Case { int16_t recl, fre, reserve; int expect; } cases[] = {
        {0, 10, 10, 1000}, {5, 3, 4, 1000}, {0, 12, 2, 0}, {2, 10, 2, 200}, {1, 2, 0, 333}, {9, 1, 0, 900},
    };
    for (const Case& c : cases) {
        HOSTFS_data.reclaimable = c.recl;
        HOSTFS_data.freeSpace = c.fre;
        EXPECT_EQ(FSH_SystemStatus(0, c.reserve), c.expect) << c.recl << "/" << c.fre << "/" << c.reserve;
    }
    // The loop overwrote the live counters, so they are recomputed from the image before the real
    // status is checked.
    HOSTFS_UpdateSystemStatus();
    EXPECT_EQ(FSH_SystemStatus(0, 10), 0);  // fresh 1-sector image: 127 units free
    EXPECT_EQ(FSH_Status(0), FSH_ERR_PARAM);
}

TEST_F(FshApi, FailedInitIsReadOnlyAndUnloadedImageRefusesCalls) {
    // The image must be unloaded before its host file is replaced. The state is 0 when unloaded, 1
    // after a good init and 2 after a failed one.
    ASSERT_EQ(FSH_DeInit(), 0);
    ASSERT_EQ(FSH_GetState(), 0);
    FSH_FILE_HANDLE* h = nullptr;
    EXPECT_EQ(FSH_Open(0, 1, FSH_MODE_R, &h), FSH_ERR_NOT_INIT);
    EXPECT_EQ(FSH_Format(0, 1), FSH_ERR_NOT_INIT);
    // A damaged host file: the init fails, the image is zeroed.
    vrtest::write_file(path1(), std::string(65536, '\x11'));
    EXPECT_EQ(FSH_Init(&cfg), FSH_ERR_NOT_INIT);
    EXPECT_EQ(FSH_GetState(), 2);
    // In state 2 calls that would change the image report read-only, while opening for reading
    // reports that nothing is loaded.
    EXPECT_EQ(FSH_Open(0, 1, FSH_MODE_W, &h), FSH_ERR_READONLY);
    EXPECT_EQ(FSH_Delete(0, 1), FSH_ERR_READONLY);
    EXPECT_EQ(FSH_Reclaim(0, 0), FSH_ERR_READONLY);
    EXPECT_EQ(FSH_Format(0, 1), FSH_ERR_READONLY);
    // No valid image loaded: reads are refused too, nothing is touched.
    EXPECT_EQ(FSH_Open(0, 1, FSH_MODE_R, &h), FSH_ERR_NOT_INIT);
    EXPECT_EQ(FSH_SystemStatus(0, 0), FSH_ERR_NOT_INIT);
    // Format with type 0 repairs it.
    EXPECT_EQ(FSH_Format(0, 0), 0);
    EXPECT_EQ(FSH_Init(&cfg), 0);
    EXPECT_EQ(FSH_GetState(), 1);
    put(1, {3});
    EXPECT_EQ(get(1), (std::vector<uint16_t>{3}));
    EXPECT_EQ(FSH_Init(nullptr), FSH_ERR_NO_CONFIG);
}

TEST_F(FshApi, WriteRetriesAfterCompactionWhenAsked) {
    // Fill most of the one-sector image, then delete half of it.
    for (int id = 1; id <= 6; ++id) put((int16_t)id, pattern((uint16_t)id, 5000));
    for (int id = 1; id <= 6; id += 2) ASSERT_EQ(FSH_Delete(0, (int16_t)id), 0);
    FSH_FILE_HANDLE* h = open(2, FSH_MODE_AP);
    std::vector<uint16_t> more = pattern(7, 12000);
    // Fewer than 2768 words are free, so growing by 12000 fails. The refused write must leave file
    // and position as they were, since the retry below appends the same words at 5000.
    EXPECT_EQ(FSH_Write(0, more.data(), 12000, h), FSH_ERR_NO_SPACE_GROW);
    EXPECT_EQ(FSH_Write(FSH_FLAG_RECLAIM_RETRY, more.data(), 12000, h), 12000);
    EXPECT_EQ(FSH_Close(0, h), 0);
    std::vector<uint16_t> want = pattern(2, 5000);
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_EQ(get(2), want);
    EXPECT_EQ(get(4), pattern(4, 5000));
    EXPECT_EQ(get(6), pattern(6, 5000));
    EXPECT_EQ(check_memory_image(), 0);
    // A new file larger than the space left (the one-sector image holds
    // 32768 words, 27000 are taken by files 2, 4 and 6) is refused and stays
    // empty; one that fits is written.
    FSH_FILE_HANDLE* big = open(100, FSH_MODE_W);
    std::vector<uint16_t> fill(20000, 1);
    // Compaction cannot help here: at most 32768 - 27000 = 5768 words are left, too few for 20000
    // but enough for the 5000 written later.
    EXPECT_EQ(FSH_Write(FSH_FLAG_RECLAIM_RETRY, fill.data(), 20000, big), FSH_ERR_NO_SPACE_GROW);
    EXPECT_EQ(FSH_Close(0, big), 0);
    EXPECT_EQ(get(100), std::vector<uint16_t>{});
    big = open(100, FSH_MODE_W);
    EXPECT_EQ(FSH_Write(0, fill.data(), 5000, big), 5000);
    EXPECT_EQ(FSH_Close(0, big), 0);
    EXPECT_EQ(get(100), std::vector<uint16_t>(5000, 1));
    EXPECT_EQ(check_memory_image(), 0);
}

TEST_F(FshApi, DeferredModeFlushesOnlyOnRequest) {
    ASSERT_EQ(FSH_DeInit(), 0);
    // An interval of 30 defers flushing, so put changes only the memory image until a flush is
    // requested.
    configure(1, 30);
    ASSERT_EQ(FSH_Init(&cfg), 0);
    EXPECT_EQ(FSH_getFlushInterval(), 30);
    std::string before = vrtest::read_file(path1());
    put(70, {1, 2, 3});
    EXPECT_TRUE(vrtest::read_file(path1()) == before);
    EXPECT_EQ(FSH_Flush(), 0);
    EXPECT_TRUE(vrtest::read_file(path1()) != before);
    // The last word differs from the flushed 3, so reading 4 after the reload proves that
    // FSH_DeInit wrote the change out.
    put(70, {1, 2, 4});
    ASSERT_EQ(FSH_DeInit(), 0);  // last flush
    ASSERT_EQ(FSH_Init(&cfg), 0);
    EXPECT_EQ(get(70), (std::vector<uint16_t>{1, 2, 4}));
}
