// Word-addressed host files (little-endian 16-bit words) and file reading.
#include "qposlib.h"

#include <cerrno>
#include <cstring>

#include "frm_util.h"
#include "krn_upcalls.h"
#include "qbp_msg.h"
#include "regfile.h"

namespace {
// Gives word access to host files through two slots: an init call opens the file and fixes the
// slot's size, reads and erases are checked against that size, and deinit closes the stream. Slot
// 0 has a fixed path, while slot 1 looks its path up at each init and keeps it in this buffer,
// which must outlive the call because the slot stores only a pointer. Erased words read as 0xFFFF.
// Separate helpers read bytes from an open stream into word buffers and swap the bytes of words.
char g_hfrPath1[4096];
}

HFR_SLOT HFR_data[HFR_SLOTS] = {{"DEBUG.EETP", nullptr, 0}, {nullptr, nullptr, 0}};

static int hfr_erase_words(FILE* f, uint32_t offset, uint32_t count) {
    if (fseek(f, (long)offset * 2, SEEK_SET) != 0)
        return -1;
    static const uint8_t ff[512] = {
#define F16 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF
#define F64 F16, F16, F16, F16
        F64, F64, F64, F64, F64, F64, F64, F64
#undef F64
#undef F16
    };
    // Written in blocks of up to 512 bytes: 300 words are 600 bytes, so 512 and then 88.
    uint64_t bytes = (uint64_t)count * 2;
    while (bytes > 0) {
        size_t n = bytes > sizeof ff ? sizeof ff : (size_t)bytes;
        if (fwrite(ff, 1, n, f) != n)
            return -1;
        bytes -= n;
    }
    // Flushing brings write errors still held in the stream's buffer into this result.
    return fflush(f) == 0 ? 0 : -1;
}

int QPOSLIB_HFR_init(uint16_t slot, uint32_t size) {
    if (slot >= HFR_SLOTS)
        return -1;
    HFR_SLOT* s = &HFR_data[slot];
    if (slot == 1) {
        s->path = nullptr;
        if (KSF_CfgGetStringCopy("Kavex:EEFileFullName", g_hfrPath1, sizeof g_hfrPath1))
            s->path = g_hfrPath1;
    }
    if (!s->path || !s->path[0])
        return -1;
    if (s->file) {  // opened again: the old stream is not leaked
        fclose(s->file);
        s->file = nullptr;
    }
    FILE* f = fopen_regular_mode(s->path, "r+b", 0666);
    if (!f) {
        // Saved at once, since later calls may change errno.
        int err = errno;
        if (err == ENOENT) {
            // This succeeds with no stream open, so later reads and erases on the slot return -1.
            if (size == 0) {  // nothing to read and nothing to make
                s->size = 0;
                return 0;
            }
            // Only a missing file is created.
            f = fopen_regular_mode(s->path, "w+b", 0666);
            if (!f) {
                if (errno == EINVAL || errno == ELOOP)
                    FRM_PathRefused(FRM_SAID_HOSTFILE, "host file", s->path, "a regular file", "not used");
                return -1;
            }
            // Fills the new file to its full size, so every word in range can be read.
            if (hfr_erase_words(f, 0, size) != 0) {
                fclose(f);
                return -1;
            }
        } else if (err == EACCES || err == EROFS || err == EPERM) {
            // An existing file that cannot be written (read-only mount,
            // permissions) is still readable.
            f = fopen_regular_mode(s->path, "rb", 0666);
            if (!f)
                return -1;
        } else {
            if (err == EINVAL)
                FRM_PathRefused(FRM_SAID_HOSTFILE, "host file", s->path, "a regular file", "not used");
            return -1;
        }
    }
    FRM_PathUsed(FRM_SAID_HOSTFILE);
    s->file = f;
    if (size == 0) {
        if (fseek(f, 0, SEEK_END) != 0) {
            fclose(f);
            s->file = nullptr;
            return -1;
        }
        long len = ftell(f);
        // An odd last byte is not counted: 2049 bytes give 1024 words.
        s->size = len > 0 ? (uint32_t)((uint64_t)len / 2) : 0;
    } else {
        // The caller's size is taken without comparing it to the file; reading past the real end
        // then fails on the short fread.
        s->size = size;
    }
    return 0;
}

int QPOSLIB_HFR_read(uint16_t slot, uint32_t offset, uint16_t* buffer, uint32_t count) {
    if (slot >= HFR_SLOTS || !buffer)
        return -1;
    HFR_SLOT* s = &HFR_data[slot];
    // The 64-bit sum keeps a large offset from wrapping: 0xFFFFFFFF plus 2 would become 1 in 32
    // bits and pass.
    if (!s->file || (uint64_t)offset + count > s->size)
        return -1;
    if (count == 0)
        return 0;
    if (fseek(s->file, (long)offset * 2, SEEK_SET) != 0)
        return -1;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(buffer);
    if (fread(bytes, 2, count, s->file) != count)
        return -1;
    // Little-endian words in the file, decoded in place.
    for (uint32_t k = 0; k < count; ++k) {
        // Both bytes are fetched before the word is stored, because they share its memory.
        uint8_t lo = bytes[2 * k], hi = bytes[2 * k + 1];
        buffer[k] = (uint16_t)(lo | ((uint16_t)hi << 8));
    }
    return 0;
}

int QPOSLIB_HFR_erase(uint16_t slot, uint32_t offset, uint32_t count) {
    if (slot >= HFR_SLOTS)
        return -1;
    HFR_SLOT* s = &HFR_data[slot];
    // Slot 1 is erased whole whatever count says, so with this size only offset 0 passes the check
    // below.
    if (slot == 1)
        count = s->size;
    if (!s->file || offset >= s->size || (uint64_t)offset + count > s->size)
        return -1;
    return hfr_erase_words(s->file, offset, count);
}

int QPOSLIB_HFR_deinit(uint16_t slot) {
    if (slot >= HFR_SLOTS)
        return -1;
    HFR_SLOT* s = &HFR_data[slot];
    int rc = 0;
    if (s->file) {
        // The stream is gone after fclose whatever it reports.
        rc = fclose(s->file) == 0 ? 0 : -1;
        s->file = nullptr;
    }
    s->size = 0;
    return rc;
}

int QPOSLIB_readFile(FILE* file, uint16_t* buffer, uint16_t length, int swap) {
    if (!file || !buffer)
        return -1;
    // Read into the buffer's memory, then decode the bytes in place.
    uint8_t* bytes = reinterpret_cast<uint8_t*>(buffer);
    if (length > 0 && fread(bytes, 1, length, file) != length)
        return -1;
    // An odd length still fills a whole word: 5 bytes take 3 words, and the sixth byte is zeroed
    // here so that no old content remains in it.
    if (length & 1u)
        bytes[length] = 0;
    qbp_bytes_to_words(bytes, (size_t)length + (length & 1u), buffer);
    if (swap == 1)
        SwapBytes(buffer, length);
    return 0;
}

void SwapBytes(uint16_t* buffer, uint32_t lengthBytes) {
    if (!buffer)
        return;
    // Rounds up, so an odd length swaps its padded last word too: 5 bytes mean 3 words.
    for (uint32_t k = 0; k < (lengthBytes + 1) / 2; ++k)
        buffer[k] = qbp_swap16(buffer[k]);
}

int QPOSLIB_swapOctets(uint16_t* buffer, uint32_t count) {
    if (buffer)
        for (uint32_t k = 0; k < count; ++k)
            buffer[k] = qbp_swap16(buffer[k]);
    return -1;
}
