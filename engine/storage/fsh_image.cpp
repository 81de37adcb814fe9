// Flash image back end: image layout, chain and space management, load,
// validity check, copy selection, resize and flush to the host files.
#include "fsh_image.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fsh_sys.h"
#include "regfile.h"

HOSTFS_DATA HOSTFS_data;
FSH_CONFIGURATION* g_stFSHConfiguration = nullptr;
int (*HOSTFS_flushPointHook)(const char* point) = nullptr;

namespace {

const uint32_t kChainLimit = 2 * FSH_MAX_ENTRIES;

uint8_t* img() { return HOSTFS_data.image; }

uint32_t span_units(uint32_t size) { return (size + 5) / 2; }

int32_t sext19(uint32_t v) {
    v &= FSH_W1_OFFSET_MASK;
    return (v & 0x40000u) ? (int32_t)v - 0x80000 : (int32_t)v;
}

bool image_ok() {
    return (hostfs_flags() & HOSTFS_F_INIT) && HOSTFS_data.image &&
           fsh_get16(HOSTFS_data.image) == FSH_MAGIC;
}

// An offset that may name an entry header of the loaded image.
bool entry_pos_ok(uint32_t e) {
    return e >= 8 && (e & 3) == 0 && e + 8 <= HOSTFS_Trailer();
}

void set_w1_bits(uint32_t e, uint32_t set, uint32_t clear = 0) {
    uint32_t w1 = fsh_get32(img() + e + 4);
    fsh_put32(img() + e + 4, (w1 & ~clear) | set);
}

void mark_changed() { hostfs_set_flags(HOSTFS_F_CHANGED); }

int flush_point(const char* point) {
    return HOSTFS_flushPointHook ? HOSTFS_flushPointHook(point) : 0;
}

// Entries move during resizes and compactions: keep open handles on their file.
void refresh_handles() {
    for (FSH_FILE_HANDLE& h : HOSTFS_data.handles) {
        if (h.mode == 0) continue;
        uint32_t e = HOSTFS_SearchFile((uint16_t)h.fileId);
        h.entry = (e && HOSTFS_EntryId(e) == (uint16_t)h.fileId) ? e : 0;
    }
}

int sync_stream(FILE* f) {
    if (fflush(f) != 0) return -1;
    if (fsync(fileno(f)) != 0) return -1;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- fields

uint16_t fsh_get16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }
uint32_t fsh_get32(const uint8_t* p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
void fsh_put16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
void fsh_put32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

uint32_t HOSTFS_Trailer() {
    if (!HOSTFS_data.image) return 0;
    uint32_t s = (uint32_t)(fsh_get16(HOSTFS_data.image + 2) >> 12) + 1;
    uint32_t t = s * FSH_SECTOR_BYTES - 4;
    if (t + 4 > HOSTFS_data.imageBytes) t = HOSTFS_data.imageBytes - 4;
    return t;
}
uint32_t HOSTFS_FirstEntry() { return (fsh_get32(img() + 4) & 0x3FFFFu) * 4; }
uint32_t HOSTFS_EntryWord0(uint32_t e) { return fsh_get32(img() + e); }
uint32_t HOSTFS_EntryWord1(uint32_t e) { return fsh_get32(img() + e + 4); }
uint16_t HOSTFS_EntryId(uint32_t e) { return (uint16_t)(HOSTFS_EntryWord0(e) >> 20); }
uint32_t HOSTFS_EntrySize(uint32_t e) { return HOSTFS_EntryWord0(e) & FSH_W0_SIZE_MASK; }
uint32_t HOSTFS_EntryNext(uint32_t e) {
    return (uint32_t)((int32_t)e + sext19(HOSTFS_EntryWord1(e)) * 4);
}
uint32_t HOSTFS_EntryEnd(uint32_t e) { return e + span_units(HOSTFS_EntrySize(e)) * 4; }
uint8_t* HOSTFS_EntryData(uint32_t e) { return img() + e + 8; }

// ---------------------------------------------------------------- chain

int HOSTFS_WriteFollower(uint32_t e, uint32_t target) {
    if (e) {
        int32_t d = ((int32_t)target - (int32_t)e) / 4;
        uint32_t w1 = HOSTFS_EntryWord1(e);
        w1 = (w1 & ~FSH_W1_OFFSET_MASK) | ((uint32_t)d & FSH_W1_OFFSET_MASK) | FSH_W1_HDR_DIRTY;
        fsh_put32(img() + e + 4, w1);
    } else {
        uint32_t h = fsh_get32(img() + 4);
        fsh_put32(img() + 4, (h & ~0x3FFFFu) | ((target / 4) & 0x3FFFFu));
    }
    mark_changed();
    return 0;
}

int HOSTFS_UpdateFollower(uint32_t oldEntry, uint32_t newEntry) {
    uint32_t t = HOSTFS_Trailer();
    uint32_t cur = HOSTFS_FirstEntry();
    if (cur == oldEntry) return HOSTFS_WriteFollower(0, newEntry);
    for (uint32_t n = 0; n < kChainLimit && cur != t && entry_pos_ok(cur); ++n) {
        uint32_t next = HOSTFS_EntryNext(cur);
        if (next == oldEntry) return HOSTFS_WriteFollower(cur, newEntry);
        cur = next;
    }
    return FSH_ERR_CHAIN;
}

int HOSTFS_InitFile(uint32_t e, uint16_t id, uint32_t size, uint32_t before) {
    if (before) {
        int r = HOSTFS_UpdateFollower(before, e);
        if (r) return r;
    }
    fsh_put32(img() + e, ((uint32_t)id << 20) | (size & FSH_W0_SIZE_MASK));
    fsh_put32(img() + e + 4, FSH_W1_NEW);
    mark_changed();
    if (before) HOSTFS_WriteFollower(e, before);
    if (id && size > 0) {
        memset(HOSTFS_EntryData(e), 0, (size_t)size * 2);
        set_w1_bits(e, FSH_W1_DATA_DIRTY);
    }
    return 0;
}

uint32_t HOSTFS_SearchFile(uint16_t id) {
    uint32_t t = HOSTFS_Trailer();
    uint32_t cur = HOSTFS_FirstEntry();
    uint32_t last = 0;
    for (uint32_t n = 0; n < kChainLimit && cur != t && entry_pos_ok(cur); ++n) {
        uint16_t cid = HOSTFS_EntryId(cur);
        if (cid == 0 || cid > id) break;
        last = cur;
        cur = HOSTFS_EntryNext(cur);
    }
    return last;
}

int HOSTFS_InsertFile(uint32_t e) {
    uint16_t id = HOSTFS_EntryId(e);
    uint32_t p = id > 1 ? HOSTFS_SearchFile((uint16_t)(id - 1)) : 0;
    if (p) {
        HOSTFS_WriteFollower(e, HOSTFS_EntryNext(p));
        HOSTFS_WriteFollower(p, e);
    } else {
        HOSTFS_WriteFollower(e, HOSTFS_FirstEntry());
        HOSTFS_WriteFollower(0, e);
    }
    return 0;
}

namespace {

bool space_fits(uint32_t have, uint32_t want) { return have == want || have > want + 4; }

void move_header(uint32_t src, uint32_t dst) {
    uint32_t end = HOSTFS_EntryEnd(src);
    uint32_t target = HOSTFS_EntryNext(src);
    HOSTFS_UpdateFollower(src, dst);
    memmove(img() + dst, img() + src, 8);
    uint32_t size = 2 * ((end - dst) / 4) - 4;
    uint32_t w0 = HOSTFS_EntryWord0(dst);
    fsh_put32(img() + dst, (w0 & ~FSH_W0_SIZE_MASK) | size);
    HOSTFS_WriteFollower(dst, target);
}

void move_file(uint32_t dst, uint32_t src) {
    if (dst == src) return;
    uint32_t span = HOSTFS_EntryEnd(src) - src;
    uint32_t target = HOSTFS_EntryNext(src);
    HOSTFS_UpdateFollower(src, dst);
    memmove(img() + dst, img() + src, span);
    HOSTFS_WriteFollower(dst, target);
    set_w1_bits(dst, FSH_W1_DATA_DIRTY);
    mark_changed();
}

void copy_file_data(uint32_t dst, uint32_t src) {
    uint32_t n = HOSTFS_EntrySize(dst);
    if (HOSTFS_EntrySize(src) < n) n = HOSTFS_EntrySize(src);
    memmove(HOSTFS_EntryData(dst), HOSTFS_EntryData(src), (size_t)n * 2);
    set_w1_bits(dst, FSH_W1_DATA_DIRTY | FSH_W1_HDR_DIRTY);
    mark_changed();
}

void set_resized(uint32_t e) {
    fsh_put32(img() + e, HOSTFS_EntryWord0(e) | FSH_W0_RESIZED);
}

}  // namespace

void HOSTFS_WriteNewFileSize(uint32_t e, uint32_t size) {
    uint32_t w0 = HOSTFS_EntryWord0(e);
    fsh_put32(img() + e, (w0 & ~FSH_W0_SIZE_MASK) | (size & FSH_W0_SIZE_MASK));
    set_w1_bits(e, FSH_W1_HDR_DIRTY);
    mark_changed();
}

uint32_t HOSTFS_SearchSpace(uint32_t n) {
    uint32_t t = HOSTFS_Trailer();
    uint32_t last = HOSTFS_SearchFile(4095);
    if (!last) {
        if (entry_pos_ok(8) && HOSTFS_EntryId(8) == 0 && space_fits(HOSTFS_EntrySize(8), n)) return 8;
        return 0;
    }
    uint32_t cur = HOSTFS_EntryNext(last);
    for (uint32_t k = 0; k < kChainLimit && cur != t && entry_pos_ok(cur); ++k) {
        if (HOSTFS_EntryId(cur) != 0) break;
        if (space_fits(HOSTFS_EntrySize(cur), n)) return cur;
        cur = HOSTFS_EntryNext(cur);
    }
    return 0;
}

uint32_t HOSTFS_AllocateFile(uint32_t n) {
    uint32_t f = HOSTFS_SearchSpace(n);
    if (!f) return 0;
    if (HOSTFS_EntrySize(f) > n) {
        move_header(f, f + span_units(n) * 4);
    } else {
        HOSTFS_UpdateFollower(f, HOSTFS_EntryNext(f));
    }
    return f;
}

int HOSTFS_ResizeFile(uint32_t p, int32_t newSize) {
    if (!image_ok() || !p || newSize < 0 || newSize > (int32_t)FSH_W0_SIZE_MASK || HOSTFS_EntryId(p) == 0)
        return FSH_ERR_PARAM;
    uint32_t t = HOSTFS_Trailer();
    uint32_t c = HOSTFS_EntrySize(p);
    uint32_t w1 = HOSTFS_EntryWord1(p);
    uint32_t n = (uint32_t)newSize;

    if (n == 0) {
        if (!(w1 & FSH_W1_TRUNCATED)) {
            set_w1_bits(p, FSH_W1_TRUNCATED | FSH_W1_HDR_DIRTY);
            mark_changed();
        }
        return 0;
    }
    if (n == c) {
        if ((w1 & FSH_W1_TRUNCATED) || !(w1 & FSH_W1_PRESENT)) {
            set_w1_bits(p, FSH_W1_PRESENT | FSH_W1_HDR_DIRTY, FSH_W1_TRUNCATED);
            mark_changed();
        }
        return 0;
    }

    int32_t growth = (int32_t)n - (int32_t)c;
    uint32_t s = HOSTFS_EntryEnd(p);
    uint32_t oldEnd = s;
    bool done = false;
    if (s != t && HOSTFS_EntryId(s) == 0) {
        int32_t ss = (int32_t)HOSTFS_EntrySize(s);
        uint32_t newEnd = p + span_units(n) * 4;
        if (ss >= growth) {
            if (c > 0) set_resized(p);
            HOSTFS_WriteNewFileSize(p, n);
            move_header(s, newEnd);
            done = true;
        } else if (growth == ss + 4 && newEnd == HOSTFS_EntryEnd(s)) {
            if (c > 0) set_resized(p);
            HOSTFS_WriteNewFileSize(p, n);
            HOSTFS_UpdateFollower(s, HOSTFS_EntryNext(s));
            done = true;
        }
        // The grown words held free space: they must reach the host files.
        if (done && growth > 0) set_w1_bits(p, FSH_W1_DATA_DIRTY);
    }
    if (!done && growth < -4) {
        if (c > 0) set_resized(p);
        HOSTFS_WriteNewFileSize(p, n);
        uint32_t f = p + span_units(n) * 4;
        HOSTFS_InitFile(f, 0, 2 * ((oldEnd - f) / 4) - 4, t);
        done = true;
    }
    if (!done) {
        uint32_t a = HOSTFS_AllocateFile(n);
        if (!a) return FSH_ERR_NO_SPACE_GROW;
        uint16_t id = HOSTFS_EntryId(p);
        HOSTFS_InitFile(a, id, n, HOSTFS_EntryNext(p));
        HOSTFS_UpdateFollower(p, a);
        copy_file_data(a, p);
        set_w1_bits(a, FSH_W1_PRESENT, FSH_W1_TRUNCATED);
        if (c > 0) set_resized(a);
        // p becomes free space.
        uint32_t s2 = HOSTFS_EntryEnd(p);
        if (s2 == t || HOSTFS_EntryId(s2) != 0) {
            fsh_put32(img() + p, HOSTFS_EntryWord0(p) & 0x000FFFFFu);
            HOSTFS_UpdateFollower(t, p);
            HOSTFS_WriteFollower(p, t);
        } else {
            uint32_t end = HOSTFS_EntryEnd(s2);
            uint32_t after = HOSTFS_EntryNext(s2);
            uint32_t w0 = HOSTFS_EntryWord0(p) & (0x000FFFFFu & ~FSH_W0_SIZE_MASK);
            fsh_put32(img() + p, w0 | (2 * ((end - p) / 4) - 4));
            HOSTFS_UpdateFollower(s2, p);
            HOSTFS_WriteFollower(p, after);
        }
    }
    set_w1_bits(p, FSH_W1_PRESENT, FSH_W1_TRUNCATED);
    HOSTFS_UpdateSystemStatus();
    refresh_handles();
    return 0;
}

// ---------------------------------------------------------------- status

int HOSTFS_UpdateSystemStatus() {
    if (!image_ok()) return FSH_ERR_NOT_INIT;
    uint32_t t = HOSTFS_Trailer();
    uint32_t recl = 0, fre = 0, used = 0;
    for (uint32_t e = 8, n = 0; e < t && entry_pos_ok(e) && n < FSH_MAX_ENTRIES; ++n) {
        uint32_t size = HOSTFS_EntrySize(e);
        uint32_t end = HOSTFS_EntryEnd(e);
        if (HOSTFS_EntryId(e)) {
            if (HOSTFS_EntryWord1(e) & FSH_W1_PRESENT) used += size;
            else recl += size;
        } else if (end == t) {
            fre += size;
        } else {
            recl += size;
        }
        e = end;
    }
    HOSTFS_data.reclaimable = (int16_t)(recl / 256);
    HOSTFS_data.freeSpace = (int16_t)(fre / 256);
    HOSTFS_data.used = (int16_t)(used / 256);
    return 0;
}

void FSH_SystemReclaimStatus(int16_t* reclaimable, int16_t* freeSpace, int16_t* used) {
    if (reclaimable) *reclaimable = HOSTFS_data.reclaimable;
    if (freeSpace) *freeSpace = HOSTFS_data.freeSpace;
    if (used) *used = HOSTFS_data.used;
}

// ---------------------------------------------------------------- system steps

int HOSTFS_CheckFlush() {
    if (hostfs_flags() & HOSTFS_F_DEFERRED) return 0;
    return HOSTFS_FlushData();
}

int FSH_FormatSystem() {
    if (!(hostfs_flags() & HOSTFS_F_INIT) || !(hostfs_flags() & HOSTFS_F_LOADED) || !HOSTFS_data.image)
        return FSH_ERR_NOT_INIT;
    uint32_t s = HOSTFS_data.imageBytes / FSH_SECTOR_BYTES;
    memset(HOSTFS_data.image, 0, HOSTFS_data.imageBytes);
    for (FSH_FILE_HANDLE& h : HOSTFS_data.handles) {
        h.mode = 0;
        h.fileId = 0;
        h.position = -1;
        h.entry = 0;
    }
    uint32_t t = s * FSH_SECTOR_BYTES - 4;
    fsh_put16(img(), FSH_MAGIC);
    fsh_put16(img() + 2, (uint16_t)((s - 1) << 12));
    fsh_put32(img() + 4, (1u << 23) | (t / 4));
    HOSTFS_InitFile(8, 0, (s * FSH_SECTOR_BYTES - 20) / 2, 0);
    HOSTFS_WriteFollower(8, t);
    HOSTFS_WriteFollower(0, 8);
    fsh_put16(img() + t, 0);
    fsh_put16(img() + t + 2, 0);
    mark_changed();
    HOSTFS_UpdateSystemStatus();
    return HOSTFS_CheckFlush();
}

int FSH_ReclaimSystem() {
    if (!image_ok()) return FSH_ERR_NOT_INIT;
    if (HOSTFS_data.reclaimable == 0) return 0;
    uint32_t t = HOSTFS_Trailer();
    uint32_t rd = 8, wr = 8;
    for (uint32_t n = 0; rd < t && entry_pos_ok(rd) && n < FSH_MAX_ENTRIES; ++n) {
        uint32_t next = HOSTFS_EntryEnd(rd);
        if (HOSTFS_EntryId(rd) && (HOSTFS_EntryWord1(rd) & FSH_W1_PRESENT)) {
            uint32_t span = next - rd;
            move_file(wr, rd);
            wr += span;
        } else {
            HOSTFS_UpdateFollower(rd, HOSTFS_EntryNext(rd));
        }
        rd = next;
    }
    if (wr + 8 <= t) HOSTFS_InitFile(wr, 0, 2 * ((t - wr) / 4) - 4, t);
    HOSTFS_UpdateSystemStatus();
    refresh_handles();
    return HOSTFS_CheckFlush();
}

int FSH_DeleteFile(int16_t id) {
    if (!image_ok()) return FSH_ERR_NOT_INIT;
    for (const FSH_FILE_HANDLE& h : HOSTFS_data.handles)
        if (h.mode != 0 && h.fileId == id) return FSH_ERR_FILE_OPEN;
    if (id >= 1 && id <= FSH_MAX_FILE_ID) {
        uint32_t e = HOSTFS_SearchFile((uint16_t)id);
        if (e && HOSTFS_EntryId(e) == (uint16_t)id) {
            set_w1_bits(e, FSH_W1_HDR_DIRTY, FSH_W1_PRESENT);
            mark_changed();
            HOSTFS_UpdateSystemStatus();
        }
    }
    return HOSTFS_CheckFlush();
}

// ---------------------------------------------------------------- validity

int HOSTFS_CheckImage(const uint8_t* buf, uint32_t len) {
    if (!buf || len < 8) return FSH_ERR_INVALID_COPY;
    if (fsh_get16(buf) != FSH_MAGIC) return FSH_ERR_INVALID_COPY;
    uint16_t h16 = fsh_get16(buf + 2);
    uint32_t s = (uint32_t)(h16 >> 12) + 1;
    uint8_t seq = (uint8_t)h16;
    uint32_t t = s * FSH_SECTOR_BYTES - 4;
    if (t + 4 > len) return FSH_ERR_INVALID_COPY;
    if ((fsh_get16(buf + t) >> 8) != seq) return FSH_ERR_INVALID_COPY;

    // Physical walk: entry starts are remembered for the chain walk.
    std::string starts(t / 4 + 1, '\0');
    uint32_t count = 0;
    uint32_t pos = 8;
    while (pos < t) {
        if (pos + 8 > t) return FSH_ERR_INVALID_COPY;
        uint32_t size = fsh_get32(buf + pos) & FSH_W0_SIZE_MASK;
        uint32_t end = pos + span_units(size) * 4;
        if (end > t) return FSH_ERR_INVALID_COPY;
        starts[pos / 4] = 1;
        if (++count >= FSH_MAX_ENTRIES) return FSH_ERR_INVALID_COPY;
        pos = end;
    }
    if (pos != t) return FSH_ERR_INVALID_COPY;

    // Chain walk: every position must be an entry start.
    uint32_t chained = 0;
    bool seenFree = false;
    uint32_t lastId = 0;
    pos = (fsh_get32(buf + 4) & 0x3FFFFu) * 4;
    while (pos != t) {
        if (pos < 8 || pos > t || !starts[pos / 4]) return FSH_ERR_INVALID_COPY;
        if (++chained > FSH_MAX_ENTRIES - 1 || chained > count) return FSH_ERR_INVALID_COPY;
        uint32_t id = fsh_get32(buf + pos) >> 20;
        if (id) {
            if (seenFree || id <= lastId) return FSH_ERR_INVALID_COPY;
            lastId = id;
        } else {
            seenFree = true;
        }
        int64_t next = (int64_t)pos + (int64_t)sext19(fsh_get32(buf + pos + 4)) * 4;
        if (next < 0 || next > (int64_t)t) return FSH_ERR_INVALID_COPY;
        pos = (uint32_t)next;
    }
    return chained == count ? 0 : FSH_ERR_INVALID_COPY;
}

namespace {

// Reads the image held by a host file into a new buffer after checking it.
// Returns 0 and the buffer (caller frees), or -50 (no stream) / -10.
int check_stream(FILE* f, uint8_t** out, uint32_t* outLen) {
    if (out) *out = nullptr;
    if (!f) return FSH_ERR_NOT_INIT;
    uint8_t hdr[8];
    if (fseek(f, 0, SEEK_SET) != 0 || fread(hdr, 1, 8, f) != 8) return FSH_ERR_INVALID_COPY;
    if (fsh_get16(hdr) != FSH_MAGIC) return FSH_ERR_INVALID_COPY;
    uint32_t len = ((uint32_t)(fsh_get16(hdr + 2) >> 12) + 1) * FSH_SECTOR_BYTES;
    uint8_t* buf = (uint8_t*)malloc(len);
    if (!buf) return FSH_ERR_INVALID_COPY;
    if (fseek(f, 0, SEEK_SET) != 0 || fread(buf, 1, len, f) != len || HOSTFS_CheckImage(buf, len) != 0) {
        free(buf);
        return FSH_ERR_INVALID_COPY;
    }
    if (out) {
        *out = buf;
        *outLen = len;
    } else {
        free(buf);
    }
    return 0;
}

// Sizes a host file to bytes: the last two bytes are kept or set to 0xABBA.
int create_fs_image(FILE* f, uint32_t bytes) {
    if (!f) return FSH_ERR_SIZE;
    uint8_t two[2];
    if (fseek(f, (long)bytes - 2, SEEK_SET) != 0) return FSH_ERR_SIZE;
    if (fread(two, 1, 2, f) == 2) {
        if (fseek(f, (long)bytes - 2, SEEK_SET) != 0) return FSH_ERR_SIZE;
    } else {
        clearerr(f);
        if (fseek(f, (long)bytes - 2, SEEK_SET) != 0) return FSH_ERR_SIZE;
        two[0] = 0xAB;
        two[1] = 0xBA;
    }
    if (fwrite(two, 1, 2, f) != 2 || fflush(f) != 0) return FSH_ERR_SIZE;
    return 0;
}

// Grows the loaded image of L sectors to N sectors.
int system_resize(uint32_t n) {
    uint32_t l = (uint32_t)(fsh_get16(img() + 2) >> 12) + 1;
    if (n < l) return FSH_ERR_INIT;
    FILE* files[2] = {HOSTFS_data.file1, HOSTFS_data.file2};
    for (FILE* f : files)
        if (f && fseek(f, (long)n * FSH_SECTOR_BYTES, SEEK_SET) != 0) return FSH_ERR_POSITION;
    if (n == l) return 0;
    if (n * FSH_SECTOR_BYTES > HOSTFS_data.imageBytes) return FSH_ERR_INIT;
    uint32_t oldT = l * FSH_SECTOR_BYTES - 4;
    uint32_t newT = n * FSH_SECTOR_BYTES - 4;
    memcpy(img() + newT, img() + oldT, 4);
    // Physically last entry.
    uint32_t last = 0;
    for (uint32_t e = 8, k = 0; e < oldT && k < FSH_MAX_ENTRIES; ++k) {
        last = e;
        e = e + span_units(fsh_get32(img() + e) & FSH_W0_SIZE_MASK) * 4;
    }
    // The chain walks use the header's sector count: switch it first, then
    // relink whatever led to the old trailer.
    uint16_t h16 = fsh_get16(img() + 2);
    fsh_put16(img() + 2, (uint16_t)((h16 & 0x0FFF) | ((n - 1) << 12)));
    if (last && HOSTFS_EntryId(last) == 0) {
        HOSTFS_WriteNewFileSize(last, HOSTFS_EntrySize(last) + (n - l) * 32768);
        HOSTFS_UpdateFollower(oldT, newT);
    } else {
        HOSTFS_InitFile(oldT, 0, (n - l) * 32768 - 4, 0);
        HOSTFS_UpdateFollower(oldT, oldT);  // the entry that led to the old T
        HOSTFS_WriteFollower(oldT, newT);
    }
    mark_changed();
    return 0;
}

void release_files() {
    if (HOSTFS_data.file1) fclose(HOSTFS_data.file1);
    if (HOSTFS_data.file2) fclose(HOSTFS_data.file2);
    HOSTFS_data.file1 = nullptr;
    HOSTFS_data.file2 = nullptr;
}

// What was said in the application log for each host file: host file 1
// and host file 2 (their opening, and every failure of a flush to them,
// its temporary file included) and the kept damaged copy. A failure is
// said once (the flush tries again at every interval): the same line again
// is only traced, until the file works and the end is said.
enum { kSaidFile1, kSaidFile2, kSaidBad, kSaidSlots };
std::string g_said[kSaidSlots];

// What a file made at the target of a host file's link to nothing is at start.
const char* const kMadeAtStart = "is taken as a new image";

void say_once(int slot, const std::string& line) {
    if (g_said[slot] == line) {
        fshsys_trace("%s", line.c_str());
        return;
    }
    g_said[slot] = line;
    fshsys_log("%s", line.c_str());
}

// The end of the failures said for slot: one line, once.
void say_ended(int slot, const char* what, const char* path, const char* done) {
    if (g_said[slot].empty()) return;
    g_said[slot].clear();
    fshsys_log("INFO: %s %s %s again\n", what, path, done);
}

// A failure of doing something to file (errno err) on the way to path:
// "ERROR: <what> <path>: cannot <doing> <file>: <reason>: <effect>".
void say_failed(int slot, const char* what, const char* path, const char* doing, const char* file, int err,
                const char* effect) {
    std::string line = std::string("ERROR: ") + what + " " + path + ": cannot " + doing + " " + file + ": " +
                       strerror(err) + ": " + effect + "\n";
    say_once(slot, line);
}

// After a failed open of path: something that is not a regular file there
// (EINVAL, ELOOP from the opener) is named; any other error is said with
// its reason. With made (what a file made at the target takes), a link
// that leads to nothing is said with the place it leads to.
void say_refused(int slot, const char* path, const char* what, const char* effect, const char* made) {
    int err = errno;
    if (err != EINVAL && err != ELOOP) {
        say_failed(slot, what, path, "open", path, err, effect);
        return;
    }
    std::string target(PATH_MAX, '\0');
    if (made && link_missing_target(path, &target[0], target.size())) {
        say_once(slot, std::string("ERROR: ") + what + " " + path + " is a symbolic link to nothing at " +
                           target.c_str() + ": " + effect + "; a file made there (an empty one will do) " + made +
                           "\n");
        return;
    }
    char kind[96];
    say_once(slot, std::string("ERROR: ") + what + " " + path + " is " + file_kind_text(path, kind, sizeof kind) +
                       ", not a regular file: " + effect + "\n");
}

FILE* stream_of(int fd, const char* mode) {
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, mode);
    if (!f) close(fd);
    return f;
}

// An existing host file opened "rb+" when it is a regular file (or a link
// to one); a missing one gives null quietly (it is made later), anything
// else is said and left as it is.
FILE* open_existing(int slot, const char* path) {
    int fd = open_regular(path, O_RDWR);
    if (fd < 0 && errno != ENOENT)
        say_refused(slot, path, "flash image file", "not used", kMadeAtStart);
    return stream_of(fd, "rb+");
}

// A new host file ("w+b"), made without following a link.
FILE* create_host_file(int slot, const char* path) {
    int fd = create_regular(path, O_RDWR | O_TRUNC, 0644);
    if (fd < 0) say_refused(slot, path, "flash image file", "not used", kMadeAtStart);
    return stream_of(fd, "w+b");
}

// The file that replacing path replaces: the one a symbolic link at path
// names, in whatever folder (the link stays where it is), else path itself.
// False with errno EINVAL when the link names nothing or something that is
// not a regular file.
bool replace_target(const char* path, std::string* target) {
    struct stat st;
    *target = path;
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    char real[PATH_MAX];
    if (realpath(path, real) == nullptr || stat(real, &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    *target = real;
    return true;
}

// A file that a rename may replace: nothing or a regular file.
bool replaceable(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

// Makes the last rename in the folder of path durable.
void sync_folder(const char* path) {
    std::string dir(path);
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) dir = ".";
    else dir.resize(slash == 0 ? 1 : slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Writes what goes into a replaced file; false on a failure (errno set).
typedef bool (*FillFn)(FILE* out, void* arg);

// Replaces the file at path (the one a link there names, see
// replace_target) whole: fill writes "<target>.tmp", which is forced to the
// disk and renamed over the target. A cut leaves the previous file
// untouched, and only a regular file is replaced; whatever fails is said
// once for slot (what, path and effect name it; made, what a file made at
// the target of a link at path to nothing takes) and the temporary file
// made is removed (one that is not a regular file is not ours: it is said
// and left). point: the flush point passed once the temporary file is
// complete, or null. The target replaced, or "" on a failure.
std::string replace_whole(int slot, const char* path, const char* what, const char* tmpWhat, const char* effect,
                          const char* made, FillFn fill, void* arg, const char* point) {
    std::string target;
    if (!replace_target(path, &target)) {
        say_refused(slot, path, what, effect, made);
        return "";
    }
    std::string tmp = target + ".tmp";
    int fd = create_regular(tmp.c_str(), O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) {
        say_refused(slot, tmp.c_str(), tmpWhat, effect, nullptr);
        return "";
    }
    FILE* f = stream_of(fd, "wb");
    bool ok = f != nullptr && fill(f, arg) && sync_stream(f) == 0;
    int err = errno;
    if (f && fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && point && flush_point(point) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        say_failed(slot, what, path, "write", tmp.c_str(), err, effect);
    } else if (!replaceable(target.c_str())) {
        // Put there while the file was written.
        errno = EINVAL;
        say_refused(slot, target.c_str(), what, effect, made);
        ok = false;
    } else if (rename(tmp.c_str(), target.c_str()) != 0) {
        say_failed(slot, what, path, "rename", tmp.c_str(), errno, effect);
        ok = false;
    }
    if (!ok) {
        remove(tmp.c_str());
        return "";
    }
    sync_folder(target.c_str());
    return target;
}

// True when the host file holds anything beyond zeros and the size mark
// that sizing writes at its end (a file sized but never flushed).
bool has_content(FILE* f) {
    if (!f || fseek(f, 0, SEEK_END) != 0) return false;
    long size = ftell(f);
    if (size <= 0 || fseek(f, 0, SEEK_SET) != 0) return false;
    uint8_t buf[4096];
    long at = 0;
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) {
        for (size_t i = 0; i < got; ++i, ++at) {
            if (buf[i] == 0) continue;
            if (at == size - 2 && buf[i] == 0xAB) continue;
            if (at == size - 1 && buf[i] == 0xBA) continue;
            clearerr(f);
            return true;
        }
    }
    clearerr(f);
    return false;
}

// Copies the host file (the FILE* arg) whole.
bool fill_copy(FILE* out, void* arg) {
    FILE* f = (FILE*)arg;
    if (fseek(f, 0, SEEK_SET) != 0) return false;
    uint8_t buf[4096];
    size_t got;
    bool ok = true;
    while (ok && (got = fread(buf, 1, sizeof buf, f)) > 0) ok = fwrite(buf, 1, got, out) == got;
    if (ferror(f)) ok = false;
    clearerr(f);
    return ok;
}

// Keeps a damaged host file as "<file>.bad" beside the file (the one a link
// at path names), a previous copy of that name replaced, before the file
// system replaces its content.
void keep_damaged(const char* path, FILE* f) {
    if (!has_content(f)) return;
    std::string file;
    if (!replace_target(path, &file)) file = path;
    std::string bad = file + ".bad";
    if (replace_whole(kSaidBad, bad.c_str(), "flash image copy", "flash image copy", "the damaged image is not kept",
                      "keeps the next damaged image", fill_copy, f, nullptr)
            .empty()) {
        fshsys_log("WARNING: flash image %s is damaged; replaced by a new image with the factory defaults\n", path);
        return;
    }
    fshsys_log("WARNING: flash image %s is damaged; kept as %s, replaced by a new image with the factory defaults\n",
               path, bad.c_str());
}

}  // namespace

// Chooses between the valid copies; the older one loses its valid flag.
static void select_file() {
    uint16_t fl = hostfs_flags();
    bool v1 = fl & HOSTFS_F_VALID1, v2 = fl & HOSTFS_F_VALID2;
    uint8_t h1[4] = {0}, h2[4] = {0};
    if (v1 && (fseek(HOSTFS_data.file1, 0, SEEK_SET) != 0 || fread(h1, 1, 4, HOSTFS_data.file1) != 4)) v1 = false;
    if (v2 && (fseek(HOSTFS_data.file2, 0, SEEK_SET) != 0 || fread(h2, 1, 4, HOSTFS_data.file2) != 4)) v2 = false;
    if (v1 && v2) {
        uint8_t s1 = h1[3], s2 = h2[3];
        bool second = (s1 < s2 && s2 - s1 < 128) || (s2 < s1 && s1 - s2 > 128);
        if (second) v1 = false;
        else v2 = false;
    }
    fl = (uint16_t)(fl & ~(HOSTFS_F_VALID1 | HOSTFS_F_VALID2));
    const uint8_t* h = nullptr;
    if (v1) {
        fl |= HOSTFS_F_VALID1 | HOSTFS_F_CURRENT1;
        h = h1;
    } else if (v2) {
        fl |= HOSTFS_F_VALID2;
        fl &= (uint16_t)~HOSTFS_F_CURRENT1;
        h = h2;
    }
    if (h && g_stFSHConfiguration) {
        int16_t s = (int16_t)((h[2] >> 4) + 1);
        if (g_stFSHConfiguration->sectors < s) g_stFSHConfiguration->sectors = s;
    }
    hostfs_store_flags(fl);
}

int FSH_InitSystem() {
    HOSTFS_DATA& d = HOSTFS_data;
    if ((hostfs_flags() & HOSTFS_F_INIT) && (hostfs_flags() & HOSTFS_F_LOADED)) return 0;
    if (hostfs_flags() & HOSTFS_F_INIT) return FSH_ERR_INIT;
    if (!g_stFSHConfiguration) return FSH_ERR_NO_CONFIG;
    hostfs_set_flags(HOSTFS_F_INIT);
    if (g_stFSHConfiguration->flushInterval > 0) hostfs_set_flags(HOSTFS_F_DEFERRED);
    else hostfs_clear_flags(HOSTFS_F_DEFERRED);

    if (fshsys_cfg_string("Kavex:KavexFlashPath", d.path1, sizeof d.path1) <= 0) {
        fshsys_trace("FSH: no flash image path configured\n");
        return FSH_ERR_INIT;
    }
    if (fshsys_cfg_string("Kavex:KavexFlashPath2", d.path2, sizeof d.path2) > 0) hostfs_set_flags(HOSTFS_F_TWO_FILES);
    else {
        hostfs_clear_flags(HOSTFS_F_TWO_FILES);
        d.path2[0] = 0;
    }
    // The image is 1 to 16 sectors.
    if (g_stFSHConfiguration->sectors < 1 || g_stFSHConfiguration->sectors > FSH_MAX_SECTORS) {
        fshsys_trace("FSH: sector count %d refused\n", (int)g_stFSHConfiguration->sectors);
        return FSH_ERR_INIT;
    }

    for (std::string& said : g_said) said.clear();
    d.file1 = open_existing(kSaidFile1, d.path1);
    if (check_stream(d.file1, nullptr, nullptr) == 0) hostfs_set_flags(HOSTFS_F_VALID1);
    else hostfs_clear_flags(HOSTFS_F_VALID1);
    hostfs_clear_flags(HOSTFS_F_VALID2);
    if (hostfs_flags() & HOSTFS_F_TWO_FILES) {
        d.file2 = open_existing(kSaidFile2, d.path2);
        if (check_stream(d.file2, nullptr, nullptr) == 0) hostfs_set_flags(HOSTFS_F_VALID2);
    }
    select_file();
    // No valid copy: the image is replaced (formatted and filled with the
    // factory defaults by the storage); damaged copies are kept first.
    if (!(hostfs_flags() & (HOSTFS_F_VALID1 | HOSTFS_F_VALID2))) {
        keep_damaged(d.path1, d.file1);
        if (hostfs_flags() & HOSTFS_F_TWO_FILES) keep_damaged(d.path2, d.file2);
    }

    // Load.
    uint32_t bytes = (uint32_t)g_stFSHConfiguration->sectors * FSH_SECTOR_BYTES;
    d.image = (uint8_t*)calloc(1, bytes);
    if (!d.image) {
        release_files();
        hostfs_store_flags(0);
        return FSH_ERR_NO_MEMORY;
    }
    d.imageBytes = bytes;
    if (!(hostfs_flags() & HOSTFS_F_VALID1)) {
        if (!d.file1) d.file1 = create_host_file(kSaidFile1, d.path1);
        if (d.file1 && create_fs_image(d.file1, bytes) != 0) {
            fclose(d.file1);
            d.file1 = nullptr;
        }
    }
    if ((hostfs_flags() & HOSTFS_F_TWO_FILES) && !(hostfs_flags() & HOSTFS_F_VALID2)) {
        if (!d.file2) d.file2 = create_host_file(kSaidFile2, d.path2);
        if (d.file2 && create_fs_image(d.file2, bytes) != 0) {
            fclose(d.file2);
            d.file2 = nullptr;
        }
    }
    int result = FSH_ERR_NOT_INIT;
    FILE* src = nullptr;
    if ((hostfs_flags() & HOSTFS_F_CURRENT1) && (hostfs_flags() & HOSTFS_F_VALID1)) src = d.file1;
    else if (!(hostfs_flags() & HOSTFS_F_CURRENT1) && (hostfs_flags() & HOSTFS_F_VALID2)) src = d.file2;
    if (src) {
        uint8_t* buf = nullptr;
        uint32_t len = 0;
        if (check_stream(src, &buf, &len) == 0 && len <= bytes) {
            memcpy(d.image, buf, len);
            result = 0;
        } else {
            memset(d.image, 0, bytes);
        }
        free(buf);
    }

    if (!d.file1 || ((hostfs_flags() & HOSTFS_F_TWO_FILES) && !d.file2)) {
        release_files();
        free(d.image);
        d.image = nullptr;
        d.imageBytes = 0;
        hostfs_store_flags(0);
        return FSH_ERR_HOST_FILE;
    }
    hostfs_set_flags(HOSTFS_F_LOADED);
    if (result == 0 && system_resize((uint32_t)g_stFSHConfiguration->sectors) != 0) result = FSH_ERR_NOT_INIT;

    HOSTFS_UpdateSystemStatus();
    d.stopFlag = 0;
    if ((hostfs_flags() & HOSTFS_F_DEFERRED) && !d.threadCreated) {
        if (fshsys_flush_thread_create() == 0) d.threadCreated = 1;
    }
    return result;
}

int FSH_DeInitSystem() {
    HOSTFS_DATA& d = HOSTFS_data;
    if (!(hostfs_flags() & HOSTFS_F_INIT)) return 0;
    if (d.threadCreated) {
        fshsys_flush_thread_stop();
        d.threadCreated = 0;
    } else if (hostfs_flags() & HOSTFS_F_LOADED) {
        HOSTFS_FlushData();
    }
    release_files();
    free(d.image);
    memset(&d, 0, sizeof d);
    return 0;
}

// ---------------------------------------------------------------- flush

namespace {

// Compares a host file copy with the image and marks what differs as dirty
// for that copy. A copy that cannot be read is marked dirty from there on.
void check_flush_sanity(FILE* f, bool twoFiles) {
    hostfs_set_flags(HOSTFS_F_CHANGED);
    uint32_t dataMark = twoFiles ? FSH_W1_DATA_OTHER : FSH_W1_DATA_DIRTY;
    uint32_t hdrMark = twoFiles ? FSH_W1_HDR_OTHER : FSH_W1_HDR_DIRTY;
    uint32_t t = HOSTFS_Trailer();
    uint8_t* buf = (uint8_t*)calloc(1, t + 4);
    size_t have = 0;
    if (buf && f && fseek(f, 0, SEEK_SET) == 0) have = fread(buf, 1, t + 4, f);
    if (f) clearerr(f);
    for (uint32_t e = 8, k = 0; e < t && entry_pos_ok(e) && k < FSH_MAX_ENTRIES; ++k) {
        uint32_t end = HOSTFS_EntryEnd(e);
        if (!buf || end > have) {
            set_w1_bits(e, dataMark | hdrMark);
        } else {
            uint32_t w0 = HOSTFS_EntryWord0(e), w1 = HOSTFS_EntryWord1(e);
            const uint32_t marks = FSH_W1_DATA_OTHER | FSH_W1_DATA_DIRTY | FSH_W1_HDR_OTHER | FSH_W1_HDR_DIRTY;
            if (fsh_get32(buf + e) != w0) set_w1_bits(e, dataMark);
            if ((fsh_get32(buf + e + 4) & ~marks) != (w1 & ~marks)) set_w1_bits(e, hdrMark);
            uint32_t now = HOSTFS_EntryWord1(e);
            bool skip = HOSTFS_EntryId(e) == 0 || ((now & dataMark) && (now & hdrMark));
            if (!skip && memcmp(buf + e + 8, img() + e + 8, (size_t)HOSTFS_EntrySize(e) * 2) != 0)
                set_w1_bits(e, dataMark);
        }
        e = end;
    }
    free(buf);
}

// Shifts the marks of one entry for a flush; tells whether its data and
// header are to be written.
void shift_marks(uint32_t e, bool twoFiles, bool* data, bool* header) {
    uint32_t w1 = HOSTFS_EntryWord1(e);
    if (twoFiles) {
        *data = w1 & (FSH_W1_DATA_OTHER | FSH_W1_DATA_DIRTY);
        *header = w1 & (FSH_W1_HDR_OTHER | FSH_W1_HDR_DIRTY);
    } else {
        *data = w1 & FSH_W1_DATA_DIRTY;
        *header = w1 & FSH_W1_HDR_DIRTY;
    }
    if (*data || *header) {
        w1 &= ~(FSH_W1_DATA_OTHER | FSH_W1_HDR_OTHER | FSH_W1_DATA_DIRTY | FSH_W1_HDR_DIRTY);
        if (HOSTFS_EntryWord1(e) & FSH_W1_DATA_DIRTY) w1 |= FSH_W1_DATA_OTHER;
        if (HOSTFS_EntryWord1(e) & FSH_W1_HDR_DIRTY) w1 |= FSH_W1_HDR_OTHER;
        fsh_put32(img() + e + 4, w1);
    }
}

void bump_sequence() {
    uint16_t h16 = fsh_get16(img() + 2);
    uint8_t seq = (uint8_t)(h16 + 1);
    fsh_put16(img() + 2, (uint16_t)((h16 & 0xFF00) | seq));
    uint32_t t = HOSTFS_Trailer();
    uint16_t tr = fsh_get16(img() + t);
    fsh_put16(img() + t, (uint16_t)((tr & 0x00FF) | (seq << 8)));
}

// Writes the whole image, cut in two by the flush point "write".
bool fill_image(FILE* out, void*) {
    uint32_t bytes = HOSTFS_Trailer() + 4;
    uint32_t half = bytes / 2;
    return fwrite(img(), 1, half, out) == half && flush_point("write") == 0 &&
           fwrite(img() + half, 1, bytes - half, out) == bytes - half;
}

// Replaces a host file (or the file a link there names) by the whole image
// (replace_whole) and reopens its stream on the file written. A failure
// and the first flush that works after it are said once each.
int write_copy(bool first, const char* path, FILE** stream) {
    int slot = first ? kSaidFile1 : kSaidFile2;
    std::string target = replace_whole(slot, path, "flash image file", "flash image flush file",
                                       "the image is not saved", "takes it at the next flush", fill_image,
                                       nullptr, "temp");
    if (target.empty()) return FSH_ERR_HOST_FILE;
    flush_point("renamed");
    if (*stream) fclose(*stream);
    *stream = stream_of(open_regular(target.c_str(), O_RDWR), "rb+");
    if (!*stream) {
        // No stream: the next flushes to this copy fail at once (said here).
        say_failed(slot, "flash image file", path, "reopen", target.c_str(), errno,
                   "its later flushes are not made");
        return FSH_ERR_HOST_FILE;
    }
    say_ended(slot, "flash image file", path, "saved");
    return 0;
}

// Writes the image to one copy (host file 1 or 2). With two copies the
// flushes alternate between them and each is replaced whole, so the copy
// not being written stays valid through any cut of the flush.
int flush_copy(bool first, bool twoFiles) {
    HOSTFS_DATA& d = HOSTFS_data;
    uint16_t validBit = first ? HOSTFS_F_VALID1 : HOSTFS_F_VALID2;
    uint32_t t = HOSTFS_Trailer();
    // What changed until now is in this flush; a change made while it runs
    // sets HOSTFS_F_CHANGED again.
    uint16_t was = hostfs_flags(), now;
    do {
        now = (uint16_t)(was & ~(HOSTFS_F_CHANGED_BEFORE | HOSTFS_F_CHANGED | validBit));
        if (was & HOSTFS_F_CHANGED) now |= HOSTFS_F_CHANGED_BEFORE;
    } while (!__atomic_compare_exchange_n(&d.flags, &was, now, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
    bump_sequence();
    for (uint32_t e = 8, k = 0; e < t && entry_pos_ok(e) && k < FSH_MAX_ENTRIES; ++k) {
        bool data, header;
        shift_marks(e, twoFiles, &data, &header);
        e = HOSTFS_EntryEnd(e);
    }
    int r = write_copy(first, first ? d.path1 : d.path2, first ? &d.file1 : &d.file2);
    if (r != 0) {
        hostfs_set_flags(HOSTFS_F_CHANGED);
        return r;
    }
    hostfs_set_flags(validBit);
    return 0;
}

}  // namespace

int HOSTFS_FlushData() {
    HOSTFS_DATA& d = HOSTFS_data;
    if (!d.image || fsh_get16(d.image) != FSH_MAGIC) return FSH_ERR_INIT;
    bool two = hostfs_flags() & HOSTFS_F_TWO_FILES;
    if (two) __atomic_fetch_xor(&d.flags, (uint16_t)HOSTFS_F_CURRENT1, __ATOMIC_ACQ_REL);
    else hostfs_set_flags(HOSTFS_F_CURRENT1);
    bool first = hostfs_flags() & HOSTFS_F_CURRENT1;
    FILE* f = first ? d.file1 : d.file2;
    uint16_t validBit = first ? HOSTFS_F_VALID1 : HOSTFS_F_VALID2;
    bool inStep = hostfs_flags() & validBit;
    if (!inStep && two) check_flush_sanity(f, true);
    if (!f) {
        // Its reopen failed and was said.
        fshsys_trace("FSH: flash image %s is not open: not saved\n", first ? d.path1 : d.path2);
        return FSH_ERR_HOST_FILE;
    }
    bool work = two ? (hostfs_flags() & (HOSTFS_F_CHANGED | HOSTFS_F_CHANGED_BEFORE))
                    : ((hostfs_flags() & HOSTFS_F_CHANGED) || !inStep);
    if (!work) return 0;
    return flush_copy(first, two);
}
