// Fuzz target of the flash image loader: random images and images patched
// from a valid one are checked; every accepted image is loaded from a host
// file and used (open, read, write, delete, compaction, flush).
//
// Input: byte 0 picks the form. Even: the rest is an image of its own.
// Odd: the rest is a list of (offset 3 bytes, value 1 byte) patches applied
// to a built-in valid one-sector image.
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fsh.h"
#include "fsh_image.h"
#include "fsh_sys.h"

// The file system's runtime services without the kernel: one caller, no thread.
int (*fshsys_cfgHook)(const char*, char*, size_t) = nullptr;
static std::string g_path;
int fshsys_cfg_string(const char* key, char* dst, size_t size) {
    dst[0] = 0;
    if (strcmp(key, "Kavex:KavexFlashPath") != 0 || g_path.size() + 1 > size) return -1;
    memcpy(dst, g_path.c_str(), g_path.size() + 1);
    return (int)g_path.size();
}
void fshsys_lock_init() {}
int fshsys_lock(int, int) { return 0; }
int fshsys_lock_stop() { return 0; }
void fshsys_unlock() {}
int fshsys_flush_thread_create() { return -1; }
void fshsys_flush_thread_run() { HOSTFS_FlushData(); }
void fshsys_flush_thread_stop() { HOSTFS_FlushData(); }
void fshsys_trace(const char*, ...) {}
void fshsys_log(const char*, ...) {}
void fshsys_trace_errno(const char*, ...) {}

namespace {

FSH_CONFIGURATION g_cfg;
std::vector<uint8_t> g_valid;
std::string g_dir;

void cleanup() {
    unlink(g_path.c_str());
    unlink((g_path + ".tmp").c_str());
    unlink((g_path + ".bad").c_str());  // a damaged image kept by the loader
    unlink((g_path + ".bad.tmp").c_str());
    rmdir(g_dir.c_str());
}

void write_file(const std::vector<uint8_t>& img) {
    FILE* f = fopen(g_path.c_str(), "wb");
    if (!f) abort();
    if (!img.empty()) fwrite(img.data(), 1, img.size(), f);
    fclose(f);
}

void put(int16_t id, const std::vector<uint16_t>& v) {
    FSH_FILE_HANDLE* h = nullptr;
    if (FSH_Open(0, id, FSH_MODE_W, &h) != 0) return;
    FSH_Write(0, v.data(), (int16_t)v.size(), h);
    FSH_Close(0, h);
}

void build_valid() {
    // Memory-backed scratch space when the host has it: flushes sync the file.
    char dir[64];
    strcpy(dir, access("/dev/shm", W_OK) == 0 ? "/dev/shm/flashfuzz.XXXXXX" : "/tmp/flashfuzz.XXXXXX");
    if (!mkdtemp(dir)) abort();
    g_dir = dir;
    g_path = g_dir + "/image";
    atexit(cleanup);
    g_cfg = FSH_CONFIGURATION{};
    g_cfg.sectors = 1;
    if (FSH_Init(&g_cfg) != 0) {
        FSH_Format(0, 0);
        FSH_Init(&g_cfg);
    }
    for (int16_t id = 1; id <= 12; ++id) put(id, std::vector<uint16_t>((size_t)(id * 13), (uint16_t)id));
    FSH_Delete(0, 4);
    put(2, std::vector<uint16_t>(300, 2));
    FSH_DeInit();
    FILE* f = fopen(g_path.c_str(), "rb");
    g_valid.resize(65536);
    if (!f || fread(g_valid.data(), 1, g_valid.size(), f) != g_valid.size()) abort();
    fclose(f);
}

void exercise() {
    uint16_t buf[512];
    for (int16_t id = 1; id <= 14; ++id) {
        FSH_FILE_HANDLE* h = nullptr;
        if (FSH_Open(0, id, FSH_MODE_RP, &h) == 0) {
            while (FSH_Read(0, buf, 512, h) > 0) {
            }
            FSH_Seek(0, h, 0, 1);
            FSH_Write(0, buf, (int16_t)(id * 7), h);
            FSH_Close(0, h);
        }
    }
    FSH_Delete(0, 3);
    put(13, std::vector<uint16_t>(900, 13));
    put(1, std::vector<uint16_t>(2, 1));
    FSH_Reclaim(0, 0);
    FSH_SystemStatus(0, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_valid.empty()) build_valid();
    if (size < 1) return 0;
    std::vector<uint8_t> img;
    if (data[0] & 1) {
        img = g_valid;
        for (size_t i = 1; i + 4 <= size; i += 4) {
            uint32_t off = ((uint32_t)data[i] << 16 | (uint32_t)data[i + 1] << 8 | data[i + 2]) % img.size();
            img[off] = data[i + 3];
        }
    } else {
        img.assign(data + 1, data + size);
    }
    int check = HOSTFS_CheckImage(img.data(), (uint32_t)img.size());
    if (check != 0 && !(data[0] & 2)) return 0;
    // Accepted images, and now and then a refused one, go through the loader.
    write_file(img);
    g_cfg = FSH_CONFIGURATION{};
    g_cfg.sectors = 1;
    g_cfg.flushInterval = 30;  // one flush, at the end
    int r = FSH_Init(&g_cfg);
    if (r == 0) exercise();
    FSH_DeInit();
    return 0;
}
