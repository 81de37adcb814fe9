// Flash file system interface: handles, modes, lock, read-only latch.
#include <cstring>

#include "fsh.h"
#include "fsh_image.h"
#include "fsh_sys.h"

const uint16_t FSH_flashType = 0xFFFF;

namespace {

struct FSHAPI_DATA {
    int16_t state;  // 0 not initialised, 1 ready, 2 read-only
};
// Static storage starts zeroed, so calls made before FSH_Init find state 0. FSH_Init, FSH_DeInit
// and latch are the writers of the state.
FSHAPI_DATA FSHAPI_data;

bool image_usable() {
    const HOSTFS_DATA& d = HOSTFS_data;
    uint16_t f = hostfs_flags();
    // The pointer test must precede the magic read. An image whose load failed is left zeroed, so
    // it lacks the magic and is refused here even though the flags say loaded.
    return (f & HOSTFS_F_INIT) && (f & HOSTFS_F_LOADED) && d.image && fsh_get16(d.image) == FSH_MAGIC;
}

int check_handle(FSH_FILE_HANDLE* h) {
    if (!h) return FSH_ERR_BAD_HANDLE;
    bool ours = false;
    // Addresses are compared before the handle is read, so a null or foreign pointer is rejected
    // without being dereferenced. A closed slot fails afterwards on mode 0.
    for (FSH_FILE_HANDLE& x : HOSTFS_data.handles)
        if (&x == h) ours = true;
    if (!ours || h->mode == 0) return FSH_ERR_BAD_HANDLE;
    return 0;
}

// A device error moves the interface to read-only: writing calls are then refused in enter, while
// reads go on. Other results pass through unchanged.
int latch(int result) {
    if (result == FSH_ERR_DEVICE1 || result == FSH_ERR_DEVICE2) FSHAPI_data.state = 2;
    return result;
}

// The size a reader sees: a truncated or deleted file reads as empty.
int32_t visible_size(uint32_t e) {
    uint32_t w1 = HOSTFS_EntryWord1(e);
    // Truncating only sets a flag and leaves the size field alone. A 100-word file reopened in
    // mode 2 still has 100 in its header, but counts as 0 here until a write resizes it.
    if ((w1 & FSH_W1_TRUNCATED) || !(w1 & FSH_W1_PRESENT)) return 0;
    return (int32_t)HOSTFS_EntrySize(e);
}

// The handle's entry, found again by id when it no longer names the file.
uint32_t handle_entry(FSH_FILE_HANDLE* h) {
    uint32_t e = h->entry;
    uint32_t t = HOSTFS_Trailer();
    // The bounds and alignment tests come first because reading the id dereferences the image at
    // e. Entries start at byte 8 on 4-byte boundaries.
    if (e >= 8 && e + 8 <= t && (e & 3) == 0 && HOSTFS_EntryId(e) == (uint16_t)h->fileId) return e;
    e = HOSTFS_SearchFile((uint16_t)h->fileId);
    // HOSTFS_SearchFile returns the last entry whose id is not above the one asked for. With files
    // 3 and 7 stored, a search for 5 yields 3, so the id must be compared.
    if (e && HOSTFS_EntryId(e) == (uint16_t)h->fileId) {
        h->entry = e;
        return e;
    }
    return 0;
}

void free_handle(FSH_FILE_HANDLE* h) {
    h->mode = 0;
    h->fileId = 0;
    h->position = -1;
    h->entry = 0;
}

// A zero argument means that state is no reason to refuse. In any state but 0 the image must also
// be usable, which covers state 2 after a failed load.
int refusal(int refuse0, int refuse2) {
    if (FSHAPI_data.state == 0 && refuse0) return refuse0;
    if (FSHAPI_data.state == 2 && refuse2) return refuse2;
    if (FSHAPI_data.state != 0 && !image_usable()) return FSH_ERR_NOT_INIT;
    return 0;
}

// State test and lock of every locked call. Returns 0 with the lock held.
int enter(uint16_t flags, bool shared, int refuse0, int refuse2) {
    int r = refusal(refuse0, refuse2);
    if (r) return r;
    r = fshsys_lock(shared ? 1 : 0, (flags & FSH_FLAG_NOWAIT) ? 1 : 0);
    if (r) return r;
    // The file system may have been stopped while this task waited.
    r = refusal(refuse0, refuse2);
    if (r) fshsys_unlock();
    return r;
}

int open_file(int16_t id, int16_t mode, FSH_FILE_HANDLE** out) {
    FSH_FILE_HANDLE* h = nullptr;
    for (FSH_FILE_HANDLE& x : HOSTFS_data.handles)
        if (x.mode == 0) {
            h = &x;
            break;
        }
    // A full handle table is reported before the id and mode are examined, and before anything in
    // the image changes.
    if (!h) return FSH_ERR_NO_HANDLE;
    if (id < 1 || id > FSH_MAX_FILE_ID) return FSH_ERR_PARAM;
    uint32_t e = HOSTFS_SearchFile((uint16_t)id);
    if (e && HOSTFS_EntryId(e) != (uint16_t)id) e = 0;
    int16_t m = (int16_t)(mode & 0x0F);
    if (!FSH_IsModeValid(m)) return FSH_ERR_MODE;
    bool present = e && (HOSTFS_EntryWord1(e) & FSH_W1_PRESENT);
    if ((m == FSH_MODE_R || m == FSH_MODE_RP) && !present) return FSH_ERR_ABSENT;
    // This only flags the entry as truncated, keeping its space for later writes. A deleted file
    // stays marked absent until a write resizes it.
    if (e && (m == FSH_MODE_W || m == FSH_MODE_WP)) HOSTFS_ResizeFile(e, 0);
    // A deleted file opened for appending starts empty.
    if (e && !present && (m == FSH_MODE_A || m == FSH_MODE_AP)) HOSTFS_ResizeFile(e, 0);
    if (!e) {
        // A new file begins as a bare 8-byte header: a size of 0 takes (0 + 5) / 2 = 2 units of 4
        // bytes. The first write gives it room.
        uint32_t a = HOSTFS_AllocateFile(0);
        if (!a) return FSH_ERR_NO_SPACE_NEW;
        // HOSTFS_InitFile must run before the insert: it writes the id that HOSTFS_InsertFile
        // sorts by, and it overwrites the word holding the chain offset.
        int r = HOSTFS_InitFile(a, (uint16_t)id, 0, 0);
        if (r == 0) r = HOSTFS_InsertFile(a);
        if (r) return r;
        HOSTFS_UpdateSystemStatus();
        e = a;
    }
    h->mode = m;
    h->fileId = id;
    h->entry = e;
    h->position = (m == FSH_MODE_A || m == FSH_MODE_AP) ? visible_size(e) : 0;
    *out = h;
    return 0;
}

int write_file(const uint16_t* src, int16_t count, FSH_FILE_HANDLE* h) {
    if (!FSH_IsModeValidForWrite(h->mode)) return FSH_ERR_MODE;
    if (count == 0) return 0;
    if (count < 0) return FSH_ERR_PARAM;
    uint32_t e = handle_entry(h);
    if (!e) return FSH_ERR_BAD_HANDLE;
    int32_t end = h->position + count;
    if (end > (int32_t)FSH_W0_SIZE_MASK) return FSH_ERR_NO_SPACE_GROW;
    uint32_t w1 = HOSTFS_EntryWord1(e);
    // A truncated or deleted file goes through the resize even when its old size would do, since
    // the resize is what makes it present again. At position 10, 5 words need a size of 15.
    if ((w1 & FSH_W1_TRUNCATED) || !(w1 & FSH_W1_PRESENT) || (int32_t)HOSTFS_EntrySize(e) < end) {
        int r = HOSTFS_ResizeFile(e, end);
        if (r) return r;
        // Growing may move the file to another place in the image, so the old offset must not be
        // used after the resize.
        e = handle_entry(h);
        if (!e) return FSH_ERR_BAD_HANDLE;
    }
    uint8_t* data = HOSTFS_EntryData(e) + (size_t)h->position * 2;
    bool changed = false;
    for (int32_t i = 0; i < count; ++i) {
        uint16_t v = src ? src[i] : 0;
        // Words that already hold the value are skipped, so rewriting identical content marks
        // nothing dirty and causes no flush work.
        if (fsh_get16(data + 2 * i) != v) {
            fsh_put16(data + 2 * i, v);
            changed = true;
        }
    }
    if (changed) {
        fsh_put32(HOSTFS_data.image + e + 4, HOSTFS_EntryWord1(e) | FSH_W1_DATA_DIRTY);
        hostfs_set_flags(HOSTFS_F_CHANGED);
    }
    h->position = end;
    return count;
}

}  // namespace

int16_t FSH_GetState() { return FSHAPI_data.state; }

int FSH_IsModeValid(int16_t mode) { return mode >= 1 && mode <= 6; }
int FSH_IsModeValidForRead(int16_t mode) { return mode == 1 || mode == 4 || mode == 5 || mode == 6; }
int FSH_IsModeValidForWrite(int16_t mode) { return mode >= 2 && mode <= 6; }

int FSH_Init(FSH_CONFIGURATION* config) {
    if (!config) return FSH_ERR_NO_CONFIG;
    // The pointer is kept, not copied, so the configuration must outlive the file system. Loading
    // may also raise its sectors field: a stored image of 4 sectors turns a configured 2 into 4.
    g_stFSHConfiguration = config;
    fshsys_lock_init();
    int r = FSH_InitSystem();
    // If the image is already loaded, FSH_InitSystem returns 0 without reloading and the state
    // becomes 1. Any failure gives state 2.
    FSHAPI_data.state = r == 0 ? 1 : 2;
    return r;
}

// The last flush and the release run under the lock: no task changes the
// image while it is written, and tasks waiting for the lock find it stopped.
int FSH_DeInit() {
    int locked = fshsys_lock_stop();
    int r = FSH_DeInitSystem();
    if (r == 0) FSHAPI_data.state = 0;
    if (locked) fshsys_unlock();
    return r;
}

int FSH_Format(uint16_t flags, int16_t type) {
    // Type 0 is let through in every state, so an image that failed to load can still be
    // formatted. Success frees all handles but does not change the state.
    if (type != 0) {
        if (FSHAPI_data.state == 0) return FSH_ERR_NOT_INIT;
        if (FSHAPI_data.state == 2) return FSH_ERR_READONLY;
    }
    bool locked = false;
    if (FSHAPI_data.state != 0) {
        int r = fshsys_lock(0, (flags & FSH_FLAG_NOWAIT) ? 1 : 0);
        if (r) return r;
        locked = true;
    }
    int r = latch(FSH_FormatSystem());
    if (locked) fshsys_unlock();
    return r;
}

int FSH_Open(uint16_t flags, int16_t id, int16_t mode, FSH_FILE_HANDLE** handle) {
    // Only modes that can write are refused in state 2, so mode 1 still opens files when the
    // interface is read-only.
    bool writing = FSH_IsModeValidForWrite((int16_t)(mode & 0x0F));
    int r = enter(flags, false, FSH_ERR_NOT_INIT, writing ? FSH_ERR_READONLY : 0);
    if (r) return r;
    if (!handle) {
        fshsys_unlock();
        return FSH_ERR_BAD_HANDLE;
    }
    r = latch(open_file(id, mode, handle));
    fshsys_unlock();
    return r;
}

int FSH_Close(uint16_t flags, FSH_FILE_HANDLE* handle) {
    int r = enter(flags, false, FSH_ERR_NOT_INIT, 0);
    if (r) return r;
    r = check_handle(handle);
    if (r == 0) {
        free_handle(handle);
        // Without deferred flushing, the image reaches the host files here rather than in
        // FSH_Write. The handle is already free, so a flush error does not leave it open.
        r = HOSTFS_CheckFlush();
    }
    fshsys_unlock();
    return r;
}

int FSH_Write(uint16_t flags, const uint16_t* source, int16_t count, FSH_FILE_HANDLE* handle) {
    int r = enter(flags, false, FSH_ERR_NOT_INIT, FSH_ERR_READONLY);
    if (r) return r;
    r = check_handle(handle);
    if (r == 0) {
        r = write_file(source, count, handle);
        // At most three compactions, hence four write attempts. Repeating is sound because a write
        // that runs out of space has not moved the position, and compaction points open handles at
        // their moved entries.
        for (int tries = 0; (flags & FSH_FLAG_RECLAIM_RETRY) && tries < 3 &&
                            (r == FSH_ERR_NO_SPACE_NEW || r == FSH_ERR_NO_SPACE_GROW);
             ++tries) {
            int c = FSH_ReclaimSystem();
            if (c < 0) {
                r = c;
                break;
            }
            r = write_file(source, count, handle);
        }
        r = latch(r);
    }
    fshsys_unlock();
    return r;
}

int FSH_Read(uint16_t flags, uint16_t* destination, int16_t count, FSH_FILE_HANDLE* handle) {
    int r = enter(flags, true, FSH_ERR_NOT_INIT, 0);
    if (r) return r;
    r = check_handle(handle);
    if (r == 0 && !FSH_IsModeValidForRead(handle->mode)) r = FSH_ERR_MODE;
    if (r == 0 && count < 0) r = FSH_ERR_PARAM;
    if (r == 0) {
        uint32_t e = handle_entry(handle);
        if (!e) {
            r = FSH_ERR_BAD_HANDLE;
        } else {
            int32_t left = visible_size(e) - handle->position;
            // Reads stop at the visible end: with size 100, position 90 and count 20, left is 10
            // and 10 words are read. A position past the end gives 0.
            int32_t n = count < left ? count : (left > 0 ? left : 0);
            const uint8_t* data = HOSTFS_EntryData(e) + (size_t)handle->position * 2;
            for (int32_t i = 0; i < n; ++i)
                if (destination) destination[i] = fsh_get16(data + 2 * i);
            handle->position += n;
            r = n;
        }
    }
    fshsys_unlock();
    return r;
}

int FSH_Seek(uint16_t flags, FSH_FILE_HANDLE* handle, int32_t offset, int16_t origin) {
    int r = enter(flags, false, FSH_ERR_NOT_INIT, 0);
    if (r) return r;
    r = check_handle(handle);
    if (r == 0) {
        uint32_t e = handle_entry(handle);
        int64_t size = e ? visible_size(e) : 0;
        int64_t pos;
        // The sum is made in 64 bits so that a large offset cannot wrap. The end itself is a valid
        // position: with size 100, origin 2 accepts -10 (90) and 0, but refuses 1.
        switch (origin) {
            case 0: pos = (int64_t)handle->position + offset; break;
            case 1: pos = offset; break;
            case 2: pos = size + offset; break;
            default: pos = -1; break;
        }
        if (!e || pos < 0 || pos > size) r = FSH_ERR_SEEK;
        else handle->position = (int32_t)pos;
    }
    fshsys_unlock();
    return r;
}

int FSH_Tell(uint16_t flags, FSH_FILE_HANDLE* handle) {
    int r = enter(flags, true, FSH_ERR_NOT_INIT, 0);
    if (r) return r;
    r = check_handle(handle);
    if (r == 0) r = handle->position;
    fshsys_unlock();
    return r;
}

int FSH_EofFile(FSH_FILE_HANDLE* handle) {
    if (check_handle(handle) || !image_usable()) return 1;
    // The flush thread changes entry words while it writes the image.
    fshsys_lock(1, 0);
    int r = 1;
    // The handle may have been closed, or the system stopped, while this task waited for the lock,
    // so both tests are repeated. An unusable handle counts as end of file.
    if (check_handle(handle) == 0 && image_usable()) {
        uint32_t e = handle_entry(handle);
        r = (!e || handle->position >= visible_size(e)) ? 1 : 0;
    }
    fshsys_unlock();
    return r;
}

int FSH_Delete(uint16_t flags, int16_t id) {
    int r = enter(flags, false, FSH_ERR_NOT_INIT, FSH_ERR_READONLY);
    if (r) return r;
    // An open file is refused. An absent id is not an error, and the space of a deleted file comes
    // back only through a reclaim.
    r = latch(FSH_DeleteFile(id));
    fshsys_unlock();
    return r;
}

int FSH_Reclaim(uint16_t flags, int16_t kind) {
    int r = enter(flags, false, FSH_ERR_NOT_INIT, FSH_ERR_READONLY);
    if (r) return r;
    r = (kind == 0 || kind == 1) ? latch(FSH_ReclaimSystem()) : FSH_ERR_MODE;
    fshsys_unlock();
    return r;
}

int FSH_SystemStatus(uint16_t flags, int16_t reserve) {
    int r = enter(flags, true, FSH_ERR_NOT_INIT, 0);
    if (r) return r;
    int16_t recl, fre, used;
    FSH_SystemReclaimStatus(&recl, &fre, &used);
    int32_t free2 = (int32_t)fre - reserve;
    // The result is the reclaimable share in thousandths, from counts in units of 256 words. With
    // 30 reclaimable, 100 free and a reserve of 30, it is 30 * 1000 / (30 + 70) = 300. Free space
    // at or below the reserve gives 1000.
    if (free2 <= 0) r = 1000;
    else if (recl <= 0) r = 0;
    else r = (int32_t)recl * 1000 / ((int32_t)recl + free2);
    fshsys_unlock();
    return r;
}

int FSH_Status(uint16_t flags) {
    int r = enter(flags, true, FSH_ERR_NOT_INIT, 0);
    if (r) return r;
    fshsys_unlock();
    return FSH_ERR_PARAM;
}

int FSH_Flush() {
    const uint16_t want = HOSTFS_F_DEFERRED | HOSTFS_F_LOADED;
    if ((hostfs_flags() & want) != want) return 0;
    // The flush thread writes the image while this task holds the lock.
    if (fshsys_lock(0, 0) != 0) return 0;
    // The flags are tested again because the system may have been stopped during the wait for the
    // lock.
    if ((hostfs_flags() & want) == want) fshsys_flush_thread_run();
    fshsys_unlock();
    return 0;
}

int FSH_getFlushInterval() {
    return g_stFSHConfiguration ? g_stFSHConfiguration->flushInterval : 0;
}
