// Extended-ephemeris file reader: format and CRC checks, the section 27
// change stamp and validity mask, plain set selection and the reply 0x0218.
#include "ee_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ee_decode.h"
#include "int_util.h"
#include "krn_trace.h"
#include "krn_upcalls.h"
#include "qbp_bus.h"
#include "regfile.h"
#include "svc_paths.h"

// Reads the host's ephemeris file on demand and answers one request at a time from it. EEF_send
// opens the file, lets EEF_ValidateFile judge it, fetches the record according to the format type,
// closes the file and sends the reply whether or not data was found. What lasts between opens is
// EEFS_data: flags that remember the verdict, and the cfg message, whose words double as the
// stored stamp and satellite mask. Configuration echoes, integrity data and a changed file stamp
// alter that mask, which decides the satellites EEF_send will serve.
EEFS_DATA EEFS_data;

namespace {

const uint16_t kMagic = 0xA55A;
const uint16_t kOpRead = 0x1100;
const uint16_t kOpWrite = 0x1001;
const char kDefaultName[] = "/etc/ephem";

FILE* g_file;
uint64_t g_fileBytes;
uint32_t g_base;   // byte offset of the header (wrapped files: moved)

void ee_trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void ee_trace(const char* fmt, ...) {
    if (!(Trace_LogLevel & TRACE_EE))
        return;
    char text[QPOS_DBGMSG_TEXT_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    QPOS_DbgMsgF("%s", text);
}

int raw_read(uint64_t byte, uint8_t* out, uint32_t n) {
    if (!g_file || byte + n > g_fileBytes)
        return -1;
    if (fseek(g_file, (long)byte, SEEK_SET) != 0)
        return -1;
    return fread(out, 1, n, g_file) == n ? 0 : -1;
}

// Raw words 0 and 1 of the file, low byte first.
int raw_start(uint16_t w[2]) {
    uint8_t b[4];
    if (raw_read(0, b, 4) != 0)
        return -1;
    w[0] = (uint16_t)(b[0] | (b[1] << 8));
    w[1] = (uint16_t)(b[2] | (b[3] << 8));
    return 0;
}

bool is_wrapped(const uint16_t w[2]) { return w[0] == 0x0D0A && w[1] == 0x2450; }

uint32_t stored_mask() { return qbp_get32(EEFS_data.cfg, 8); }
uint32_t stored_stamp() { return qbp_get32(EEFS_data.cfg, 6); }

// The message buffer is also the store: stored_mask() and stored_stamp() read words 6 to 9 of it,
// so each send, a read request included, replaces both values.
void send_cfg(uint16_t op, uint32_t stamp, uint32_t mask) {
    uint16_t* c = EEFS_data.cfg;
    QBP_InitQbpMsg(c, EEF_CFG_WORDS, QBPMSG_DATA_CFG, QBP_PORT_EE_CFG);
    c[3] = EEF_SECTION_CFG;
    c[4] = op;
    c[5] = 0;
    qbp_put32(c, 6, stamp);
    qbp_put32(c, 8, mask);
    QBP_SendQbpMsg(c);
}

// Stamp of the open file: words 5 and 6.
int read_stamp(uint32_t* stamp) {
    uint16_t w[2];
    // The stamp has 24 bits: words 0x1012 and 0x3456 give 0x123456. The high byte of word 5 is
    // left out because it holds the set interval, which EEF_GetUncompressed uses.
    if (EEF_FileRead(5, w, 2) != 0)
        return -1;
    *stamp = ((uint32_t)(w[0] & 0xFFu) << 16) | w[1];
    return 0;
}

}  // namespace

// ------------------------------------------------------------ file access

int EEF_FileOpen(void) {
    EEF_FileClose();
    // Engine thread only: the path buffers need not sit on a task's stack.
    static char name[4096];
    static char rooted[4096];
    if (!KSF_CfgGetStringCopy("Kavex:EEFileFullName", name, sizeof name) || !name[0])
        return -1;
    // The device's fixed default lies below the root prefix of the daemon.
    const char* path = strcmp(name, kDefaultName) == 0 ? KSF_PathFixed(name, rooted, sizeof rooted) : name;
    if (!path[0])
        return -1;
    // Only a regular file is read: a FIFO or a device named by the
    // configuration is not opened at all (its open could block the engine
    // or act on the device).
    int fd = open_regular(path, O_RDONLY);
    // A missing file is reported as success with g_file still null. Reads then fail, so the
    // absence shows up in EEF_ValidateFile.
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    struct stat st;
    FILE* f = nullptr;
    // Until fdopen succeeds the descriptor must be closed directly; afterwards the stream owns it
    // and fclose releases both.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(f = fdopen(fd, "rb"))) {
        close(fd);
        return -1;
    }
    if (fseek(f, 0, SEEK_END) != 0) {
        fclose(f);
        return -1;
    }
    long len = ftell(f);
    g_file = f;
    g_fileBytes = len > 0 ? (uint64_t)len : 0;
    uint16_t w[2];
    // raw_start works on g_file and g_fileBytes, so both are set before the wrapper test. From
    // here on EEF_FileRead counts from the moved header.
    if (raw_start(w) == 0 && is_wrapped(w))
        g_base = EEF_WRAP_HEADER_BYTE;
    return 0;
}

int EEF_FileRead(uint32_t offset, uint16_t* buffer, uint32_t count) {
    if (!g_file || !buffer)
        return -1;
    // The arithmetic is done in 64 bits so that a large offset or count cannot wrap past the size
    // test. A request reaching beyond the end fails whole, before the buffer is touched.
    uint64_t first = g_base + (uint64_t)offset * 2;
    if (first + (uint64_t)count * 2 > g_fileBytes)
        return -1;
    if (count == 0)
        return 0;
    if (fseek(g_file, (long)first, SEEK_SET) != 0)
        return -1;
    uint8_t chunk[256];
    uint32_t done = 0;
    while (done < count) {
        uint32_t n = count - done;
        if (n > sizeof chunk / 2)
            n = sizeof chunk / 2;
        if (fread(chunk, 2, n, g_file) != n)
            return -1;
        for (uint32_t k = 0; k < n; ++k)
            buffer[done + k] = (uint16_t)(chunk[2 * k] | (chunk[2 * k + 1] << 8));
        done += n;
    }
    return 0;
}

void EEF_FileClose(void) {
    if (g_file)
        fclose(g_file);
    g_file = nullptr;
    g_fileBytes = 0;
    g_base = 0;
}

uint32_t EEF_FileWords(void) {
    if (g_fileBytes <= g_base)
        return 0;
    uint64_t w = (g_fileBytes - g_base) / 2;
    return w > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)w;
}

// ------------------------------------------------------------ CRC

uint16_t EECM_get_crc(uint16_t crc, const uint16_t* words, uint32_t count) {
    static uint16_t table[256];
    static bool built;
    // The table is built on first use; entry i is what eight shift steps make of byte i placed in
    // the top of an empty CRC.
    if (!built) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint16_t c = (uint16_t)(i << 8);
            for (int b = 0; b < 8; ++b)
                c = (uint16_t)((c & 0x8000u) ? (c << 1) ^ 0x1021u : c << 1);
            table[i] = c;
        }
        built = true;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t byte = qbp_get_byte(words, i);
        crc = (uint16_t)(table[((crc >> 8) ^ byte) & 0xFFu] ^ (uint16_t)(crc << 8));
    }
    return crc;
}

// ------------------------------------------------------------ checks

int EEF_CheckFormat(void) {
    uint16_t start[2];
    if (raw_start(start) != 0) {
        ee_trace("-->1");
        return -1;
    }
    uint16_t second = start[1];
    uint16_t format;
    // In a plain file word 1 carries a version in its high byte, 0 or 1, above a zero low byte. A
    // wrapped file is recognised by its first two raw words, and the word 1 found behind the
    // wrapper must be 0 altogether.
    if (start[0] == kMagic && (start[1] & 0xFFu) == 0) {
        if ((start[1] >> 8) >= 2) {
            ee_trace("-->15");
            return -1;
        }
        if (EEF_FileRead(7, &format, 1) != 0) {
            ee_trace("-->6");
            return -1;
        }
    } else if (is_wrapped(start)) {
        uint16_t hdr[2];
        if (EEF_FileRead(0, hdr, 2) != 0) {
            ee_trace("-->7");
            return -1;
        }
        if (hdr[0] != kMagic || hdr[1] != 0)
            return -1;
        second = hdr[1];
        if (EEF_FileRead(7, &format, 1) != 0) {
            ee_trace("-->2");
            return -1;
        }
    } else {
        ee_trace("-->3");
        return -1;
    }
    uint16_t type = (uint16_t)((format >> 8) & 0xFu);
    // Type 1 also demands a low byte of 1: 0x0101 passes and 0x0102 does not. For type 2 the low
    // byte is not looked at.
    if (type == 1 && (format & 0xFFu) != 1) {
        ee_trace("-->4: data[0]=0x%X data[1]=0x%X", (unsigned)format, (unsigned)second);
        return -1;
    }
    if (type != 1 && type != 2) {
        ee_trace("-->5");
        return -1;
    }
    EEFS_data.type = type;
    return 0;
}

int EEF_CheckCrc(void) {
    uint16_t len;
    if (EEF_FileRead(2, &len, 1) != 0)
        return -1;
    // The CRC covers the header and body, and its stored value is the word right after them. A
    // length of 100 gives n = 53: words 0 to 52 are summed and word 53 is compared.
    const uint32_t n = (uint32_t)len / 2u + 3u;
    uint16_t crc = 0xFFFF;
    uint16_t block[8];
    for (uint32_t at = 0; at < n; at += 8) {
        uint32_t k = n - at < 8 ? n - at : 8;
        if (EEF_FileRead(at, block, k) != 0)
            return -1;
        crc = EECM_get_crc(crc, block, 2 * k);
    }
    uint16_t stored;
    if (EEF_FileRead(n, &stored, 1) != 0)
        return -1;
    return stored == crc ? 0 : -1;
}

int EEF_ValidateFile(void) {
    EEFS_DATA& d = EEFS_data;
    // Once the configuration is known, each use compares the file's stamp with the stored one,
    // which is how a replaced file is noticed: all satellites are allowed again and the old
    // verdict is dropped. An unreadable stamp drops it too, so the next readable file is checked
    // anew.
    if (d.flags & EEF_F_CFG_KNOWN) {
        uint32_t stamp = 0;
        int r = read_stamp(&stamp);
        if (r != 0) {
            d.flags &= (uint16_t)~(EEF_F_VALID | EEF_F_CHECKED);
            return r;
        }
        if (stamp != stored_stamp()) {
            ee_trace("EEF_ValidateFile: file updated!");
            EEF_UpdateCfg(0xFFFFFFFFu, stamp);
            d.flags &= (uint16_t)~EEF_F_CHECKED;
        }
    }
    // A verdict, good or bad, holds until CHECKED is cleared, so the CRC pass and decoder set-up
    // are not repeated for each request. EEF_GetCompressed relies on the block index left in
    // memory by that set-up.
    if (d.flags & EEF_F_CHECKED)
        return (d.flags & EEF_F_VALID) ? 0 : -1;
    int r = EEF_CheckFormat();
    if (r == 0 && d.type == 2) {
        if (EEF_CheckCrc() != 0) {
            ee_trace("EEF_CheckCrc: failed!");
            r = -1;
        } else if (EEF_InitDecompression() != 0) {
            ee_trace("EEF_InitDecompression: failed!");
            r = -1;
        }
    }
    if (r == 0) {
        d.flags |= EEF_F_VALID;
    } else {
        d.flags &= (uint16_t)~EEF_F_VALID;
        ee_trace("EEF_ValidateFile: failed!");
    }
    d.flags |= EEF_F_CHECKED;
    return r;
}

// ------------------------------------------------------------ configuration

void EEF_RequestCfg(void) { send_cfg(kOpRead, 0, 0); }

int EEF_HandleCfgData(const uint16_t* echo) {
    if (!echo || qbp_total_words(echo) < EEF_CFG_WORDS)
        return 0;
    // The echo can only clear mask bits, so a satellite already dropped here stays dropped.
    uint32_t mask = stored_mask() & qbp_get32(echo, 8);
    uint32_t stamp = qbp_get32(echo, 6);
    qbp_put32(EEFS_data.cfg, 6, stamp);
    qbp_put32(EEFS_data.cfg, 8, mask);
    EEFS_data.flags |= EEF_F_CFG_KNOWN;
    ee_trace("EEF_HandleCfgData: mask=0x%lx tgen=%ld", (unsigned long)mask, (long)stamp);
    return 0;
}

void EEF_UpdateCfg(uint32_t mask, uint32_t stamp) {
    EEFS_DATA& d = EEFS_data;
    // Repeating the stored values would only cause bus traffic. While no configuration is known
    // the write goes out regardless, since the stored words are not yet meaningful.
    if ((d.flags & EEF_F_CFG_KNOWN) && mask == stored_mask() && stamp == stored_stamp())
        return;
    send_cfg(kOpWrite, stamp, mask);
    d.flags |= EEF_F_CFG_KNOWN;
    ee_trace("EEF_UpdateCfg: mask=0x%lx tgen=%ld", (unsigned long)mask, (long)stamp);
}

// ------------------------------------------------------------ entries

int EEF_init(void) {
    EEFS_DATA& d = EEFS_data;
    int r;
    if (KSF_CfgStringIsEmpty("Kavex:EEFileFullName")) {
        ee_trace("-->21");
        r = -1;
    } else if (EEF_FileOpen() != 0) {
        r = -1;
    } else {
        r = EEF_ValidateFile();
        if (r == 0)
            EEF_RequestCfg();
        else
            ee_trace("-->20");
    }
    if (r == -1) {
        EEF_UpdateCfg(0xFFFFFFFFu, 0);
    } else {
        // EEF_RequestCfg has just put a zero mask into this store. It is set to all ones here,
        // because EEF_HandleCfgData ANDs the answer into it and a zero mask would stay zero.
        qbp_put32(d.cfg, 8, 0xFFFFFFFFu);
        qbp_put32(d.cfg, 6, 0);
    }
    EEF_FileClose();
    ee_trace("QPOS_HFR_init ret = %d", r);
    return r;
}

int EEF_GetUncompressed(uint16_t* reply, uint16_t prn, uint16_t week, uint16_t tow16) {
    uint16_t h[4];   // words 3 to 6
    if (EEF_FileRead(3, h, 4) != 0)
        return -1;
    const uint32_t interval = (uint32_t)(h[2] >> 8) * 900u;
    if (week < h[0] || (week == h[0] && tow16 < h[1]) || interval == 0)
        return -1;
    // Counts whole intervals since the first set, in 16 s units with 37800 to a week. 1000 units
    // at an interval of 14400 s give 16000 / 14400 = 1.
    int64_t units = ((int64_t)week * 37800 + tow16) - ((int64_t)h[0] * 37800 + h[1]);
    int64_t g = units * 16 / interval;
    if (g < 0 || g > 168)
        return -1;
    // The start is rebuilt in seconds so that it can cross the week end: h[1] = 37350 is 597600 s,
    // and one interval of 14400 s makes 612000, which is the next week and 7200 / 16 = 450.
    uint64_t s = 16ull * h[1] + (uint64_t)g * interval;
    reply[6] = (uint16_t)(h[0] + s / 604800u);
    reply[7] = (uint16_t)((s % 604800u) / 16u);
    reply[8] = h[2];
    reply[9] = h[3];
    reply[13] = (uint16_t)g;
    // The first set starts at word 13 and sets are 846 words apart, of which 32 records of 26 take
    // 832. For g = 2 and PRN 5 the record lies at 13 + 1692 + 104 = 1809. prn must be 1 to 32, as
    // EEF_send ensures.
    uint32_t at = 13u + 846u * (uint32_t)g + 26u * (prn - 1u);
    if (EEF_FileRead(at, reply + EEF_REPLY_RECORD, EEF_RECORD_WORDS) != 0)
        return -1;
    const uint16_t* rec = reply + EEF_REPLY_RECORD;
    // All ones in these two words mark a record without data. Parts of the reply are filled by
    // then, but word 4 keeps the value EEF_send preset.
    if (rec[12] == 0xFFFF && rec[13] == 0xFFFF)
        return -1;
    if (prn > 16)
        reply[11] = (uint16_t)(1u << (prn - 17));
    else
        reply[12] = (uint16_t)(1u << (prn - 1));
    reply[4] = 0;
    return 0;
}

int EEF_send(uint16_t prn, uint16_t week, uint16_t tow16) {
    EEFS_DATA& d = EEFS_data;
    uint16_t* reply = d.reply;
    QBP_InitQbpMsg(reply, EEF_REPLY_WORDS, QBPMSG_DATA_P2P_RESPONSE, QBP_PORT_SAPP);
    reply[QBP_W_FLAGS] |= QBP_FLAG_FIRST_ONLY;
    reply[3] = EEF_SECTION_SETS;
    // The answer starts as 3 and turns to 0 only when a record is delivered. For a valid file, a
    // satellite barred by the mask or a configuration not yet known leaves r at 0 but still sends
    // the 3.
    reply[4] = 3;
    reply[5] = prn;
    int r;
    if (EEF_FileOpen() != 0) {
        ee_trace("EEF_send update 2");
        EEF_UpdateCfg(0xFFFFFFFFu, 0);
        d.flags &= (uint16_t)~(EEF_F_VALID | EEF_F_CHECKED);
        r = -1;
    } else {
        r = EEF_ValidateFile();
        if (r != 0) {
            ee_trace("EEF_send update 1");
        } else if ((d.flags & EEF_F_CFG_KNOWN) && prn >= 1 && prn <= 32 &&
                   (stored_mask() & (1u << (prn - 1)))) {
            if (d.type == 1) {
                r = EEF_GetUncompressed(reply, prn, week, tow16);
            } else if (d.type == 2) {
                r = EEF_GetCompressed(reply, prn, week, tow16);
                if (r == 0)
                    reply[4] = 0;
            } else {
                r = -1;
            }
        }
        EEF_FileClose();
    }
    QBP_SendQbpMsg(reply);
    if (r == -1)
        ee_trace("EEF_send failed!");
    return r;
}

int EEF_InvalidateAll(void) {
    // The file belongs to the host and is only read: the erase is refused
    // and changes nothing, neither the stored stamp nor the validity mask
    // (a mask reset would serve satellites the integrity data barred).
    ee_trace("EEF_InvalidateAll: refused, the file is read-only");
    ee_trace("EEF_InvalidateAll");
    return -1;
}

int EEF_deinit(void) {
    EEF_FileClose();
    return 0;
}

int EEF_HandleIntegrityData(const uint16_t* msg) {
    if (!msg || qbp_total_words(msg) < INT_MSG_MIN_WORDS)
        return 0;
    uint32_t validity = 0;
    for (uint16_t prn = 1; prn <= 32; ++prn)
        if (INT_get_integrity_status(msg, 0, prn) != -1)
            validity |= 1u << (prn - 1);
    uint32_t cur = stored_mask();
    ee_trace("EEF_HandleIntegrityData: cur=0x%lx validity=0x%lx", (unsigned long)cur,
             (unsigned long)validity);
    // Bits are only removed here. With a full mask and just PRN 3 reported as -1, validity is
    // 0xFFFFFFFB and becomes the new mask. If PRN 3 recovers later, its bit stays clear until the
    // mask is reset, for instance by a new file stamp.
    if (validity != 0xFFFFFFFFu && (cur & ~validity) != 0)
        EEF_UpdateCfg(cur & validity, stored_stamp());
    return 0;
}

// ------------------------------------------------------------ feature table

int EEFS_init(void) {
    memset(&EEFS_data, 0, sizeof EEFS_data);
    int r = 0;
    if (EEF_init() == -1)
        r = -1;
    return r;
}

// No store stands behind the feature: a store request stores nothing and
// is answered so.
int EEFS_store(uint16_t*) { return -1; }

int EEFS_finish(void) { return 0; }

int EEFS_send(uint16_t prn, uint16_t week, uint16_t tow16) { return EEF_send(prn, week, tow16); }

int EEFS_InvalidateAll(void) { return EEF_InvalidateAll() == -1 ? -1 : 0; }

int EEFS_deinit(void) { return EEF_deinit() == -1 ? -1 : 0; }

int EEFS_handle_integrity_data(uint16_t* message) {
    return EEF_HandleIntegrityData(message) == -1 ? -1 : 0;
}

int EEFS_handle_cfg_data(uint16_t* message) { return EEF_HandleCfgData(message); }
