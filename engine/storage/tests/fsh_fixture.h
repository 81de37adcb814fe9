// Shared fixture of the flash file system tests: host files in a temporary
// folder, named through the configuration hook.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "applog.h"
#include "fsh.h"
#include "fsh_image.h"
#include "fsh_sys.h"
#include "vr_test.h"

namespace fshtest {

// Gives each test a flash file system whose host files lie in its own temporary folder. The path
// functions hold strings shared by the whole process; SetUp and configure fill them, and cfg_hook
// hands them to the storage code when it asks for its configuration. A test calls start first,
// then put and get, with restart or forget_state to reload from the host files.
inline std::string& path1() { static std::string p; return p; }
inline std::string& path2() { static std::string p; return p; }

// Returns the length without the terminator, or -1 for an unknown key, an empty path or a buffer
// too small: a 10-character path needs size 11.
inline int cfg_hook(const char* key, char* dst, size_t size) {
    const std::string* v = nullptr;
    if (strcmp(key, "Kavex:KavexFlashPath") == 0) v = &path1();
    else if (strcmp(key, "Kavex:KavexFlashPath2") == 0) v = &path2();
    if (!v || v->empty() || v->size() + 1 > size) return -1;
    memcpy(dst, v->c_str(), v->size() + 1);
    return (int)v->size();
}

inline uint32_t fnv1a(const std::string& s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// Seed 3 gives 772, 803, 834 and so on, wrapping at 16 bits.
inline std::vector<uint16_t> pattern(uint16_t seed, size_t n) {
    std::vector<uint16_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = (uint16_t)(seed * 257u + i * 31u + 1u);
    return v;
}

class FshTest : public ::testing::Test {
protected:
    vrtest::TempDir dir;
    FSH_CONFIGURATION cfg{};

    void SetUp() override {
        // The file system state is global, so what an earlier test left must go before the paths
        // change.
        FSH_DeInit();
        fshsys_cfgHook = cfg_hook;
        HOSTFS_flushPointHook = nullptr;
        path1() = dir.file("flash1.img");
        path2().clear();
        // The application log of these tests stays in their folder.
        KSF_LogMsgInit(dir.file("Kavex.log").c_str(), "KavexSvc");
    }
    void TearDown() override {
        FSH_DeInit();
        HOSTFS_flushPointHook = nullptr;
    }
    void configure(int16_t sectors, int16_t interval = 0, bool two = false) {
        // FSH_Init can raise cfg.sectors, so each configuration starts from zeros.
        cfg = FSH_CONFIGURATION{};
        cfg.sectors = sectors;
        cfg.flushInterval = interval;
        cfg.flushBlockSize = 2;
        path2() = two ? dir.file("flash2.img") : std::string();
    }
    // Init, and on failure format and init again, as the storage owner does.
    void start(int16_t sectors, int16_t interval = 0, bool two = false) {
        configure(sectors, interval, two);
        if (FSH_Init(&cfg) != 0) {
            ASSERT_EQ(FSH_Format(0, 0), 0);
            ASSERT_EQ(FSH_Init(&cfg), 0);
        }
    }
    void restart() {
        ASSERT_EQ(FSH_DeInit(), 0);
        ASSERT_EQ(FSH_Init(&cfg), 0);
    }
    void put(int16_t id, const std::vector<uint16_t>& data, int16_t mode = FSH_MODE_W) {
        FSH_FILE_HANDLE* h = nullptr;
        ASSERT_EQ(FSH_Open(0, id, mode, &h), 0) << "id " << id;
        // The count is passed as int16_t, which limits data to 32767 words.
        ASSERT_EQ(FSH_Write(0, data.data(), (int16_t)data.size(), h), (int)data.size());
        ASSERT_EQ(FSH_Close(0, h), 0);
    }
    std::vector<uint16_t> get(int16_t id) {
        std::vector<uint16_t> out;
        FSH_FILE_HANDLE* h = nullptr;
        int r = FSH_Open(0, id, FSH_MODE_R, &h);
        // A failed open comes back as two words, 0xDEAD and the low 16 bits of the error, so tests
        // can compare it like data.
        if (r != 0) return {0xDEAD, (uint16_t)r};
        uint16_t buf[1024];
        int n;
        while ((n = FSH_Read(0, buf, 1024, h)) > 0) out.insert(out.end(), buf, buf + n);
        FSH_Close(0, h);
        return out;
    }
    uint32_t entry_of(int16_t id) {
        // The search may return an entry with another id, hence the comparison; 0 means absent.
        uint32_t e = HOSTFS_SearchFile((uint16_t)id);
        return (e && HOSTFS_EntryId(e) == (uint16_t)id) ? e : 0;
    }
    // The process died: drop the in-memory state without any flush.
    void forget_state() {
        if (HOSTFS_data.file1) fclose(HOSTFS_data.file1);
        if (HOSTFS_data.file2) fclose(HOSTFS_data.file2);
        free(HOSTFS_data.image);
        // Clears the freed and closed pointers too, so the next FSH_Init or FSH_DeInit cannot use
        // them again.
        memset(&HOSTFS_data, 0, sizeof HOSTFS_data);
    }
    int check_memory_image() { return HOSTFS_CheckImage(HOSTFS_data.image, HOSTFS_data.imageBytes); }
};

}  // namespace fshtest
