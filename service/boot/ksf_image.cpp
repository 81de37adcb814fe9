// Firmware image of the CV2710 family: checksum, record walk, download.
#include "ksf_sys.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "applog.h"
#include "frm_serial.h"
#include "krn_trace.h"
#include "krn_upcalls.h"
#include "ksf_cfg.h"
#include "regfile.h"

// Walks a CV2710 image record by record, either to validate it and learn its chip id or to send it
// with a few configuration bits changed. KSF_SysProcessImage drives both: the readers move through
// the file and keep a running checksum, and when sending, KSF_SysSendFromOffset catches up with
// the bytes already walked. Because configuration words may change, the checksum is computed over
// what is sent and replaces the stored one. _ksfsys_boot_CV2710 asks the chip for a reply, matches
// it with the image's chip id, sends the image and reads the chip's verdict.
void KSF_FletcherCrcInit(KSF_FLETCHER_CRC *crc)
{
    if (!crc) return;
    crc->first = 0;
    crc->second = 0;
}

// Both sums wrap at 65536 and are folded only in KSF_FletcherCrcGet. A null crc is ignored, which
// lets the readers take bytes that must stay out of the checksum.
void KSF_FletcherCrcAdd(KSF_FLETCHER_CRC *crc, uint8_t byte)
{
    if (!crc) return;
    crc->first = (uint16_t)(crc->first + byte);
    crc->second = (uint16_t)(crc->second + crc->first);
}

// Folds each 16-bit sum by adding its two bytes, and puts second in the high half. After the four
// bytes of qLIM, first is 0x0153 and second is 0x0387; they fold to 0x54 and 0x8A and give 0x8A54.
// Here crc must not be null.
uint16_t KSF_FletcherCrcGet(const KSF_FLETCHER_CRC *crc)
{
    uint32_t low = (uint32_t)(crc->first & 0xFF) + (uint32_t)(crc->first >> 8);
    uint32_t high = ((uint32_t)(crc->second >> 8) + (uint32_t)(crc->second & 0xFF)) % 256u;
    return (uint16_t)((high << 8) | low);
}

// Consumes the tag only on a full match. On a mismatch or at end of file the position is put back
// and the checksum is untouched, so a caller can try one tag after another at the same place.
int KSF_SysIsImgData(FILE *file, KSF_FLETCHER_CRC *crc, const char *tag)
{
    long pos = ftell(file);
    size_t n = strlen(tag);
    for (size_t i = 0; i < n; i++) {
        int c = fgetc(file);
        if (c == EOF || (uint8_t)c != (uint8_t)tag[i]) {
            fseek(file, pos, SEEK_SET);
            return 0;
        }
    }
    for (size_t i = 0; i < n; i++) KSF_FletcherCrcAdd(crc, (uint8_t)tag[i]);
    return 1;
}

// The bytes 12 34 read as 0x1234 big-endian and 0x3412 little-endian. Little-endian bytes beyond
// the fourth count only in the checksum. At end of file the result is -1 and *value is left unset,
// though the checksum has taken the bytes read so far.
int KSF_SysReadImgValue(FILE *file, KSF_FLETCHER_CRC *crc, uint16_t size, int bigEndian,
                        uint32_t *value)
{
    uint32_t v = 0;
    for (uint16_t i = 0; i < size; i++) {
        int c = fgetc(file);
        if (c == EOF) return -1;
        KSF_FletcherCrcAdd(crc, (uint8_t)c);
        if (bigEndian)
            v = (v << 8) | (uint32_t)c;
        else if (i < 4)
            v |= (uint32_t)c << (8 * i);
    }
    if (value) *value = v;
    return 0;
}

// Returns -2 at end of file, -1 when all count bytes were consumed without a match, and otherwise
// the number of bytes left, counted from the start of the match. After a match the file and the
// checksum stand just before the pattern, so the caller handles the pattern's own bytes.
int32_t KSF_SysReadImgData(FILE *file, KSF_FLETCHER_CRC *crc, uint32_t count,
                           const uint8_t *pattern, uint32_t patternLength)
{
    if (!pattern || patternLength == 0) {
        for (uint32_t i = 0; i < count; i++) {
            int c = fgetc(file);
            if (c == EOF) return -2;
            KSF_FletcherCrcAdd(crc, (uint8_t)c);
        }
        return -1;
    }
    KSF_FLETCHER_CRC saved = {0, 0};
    long matchStart = 0;
    uint32_t matched = 0;
    uint32_t i = 0;
    while (i < count) {
        if (matched == 0) {
            // Keeps the state before a possible match, as both a full match and a broken one go
            // back to it.
            if (crc) saved = *crc;
            matchStart = ftell(file);
        }
        int c = fgetc(file);
        if (c == EOF) return -2;
        KSF_FletcherCrcAdd(crc, (uint8_t)c);
        i++;
        if ((uint8_t)c == pattern[matched]) {
            if (++matched == patternLength) {
                if (crc) *crc = saved;
                fseek(file, matchStart, SEEK_SET);
                // With count 100 and an 8-byte pattern found at offset 20, i is 28 here and the
                // result is 80.
                return (int32_t)(count - (i - patternLength));
            }
        } else if (matched > 0) {
            // Take the first byte of the broken match once more, then search on.
            if (crc) *crc = saved;
            fseek(file, matchStart, SEEK_SET);
            // Steps i back to the byte where the match began. Searching for AB in AAB, the second
            // A breaks a match of one byte at i = 2; i drops to 0, the first A is taken again, and
            // the search resumes at the second A, which does start a match.
            i -= matched + 1;
            int c0 = fgetc(file);
            KSF_FletcherCrcAdd(crc, (uint8_t)c0);
            i++;
            matched = 0;
        }
    }
    return -1;
}

int32_t KSF_SysSendFromOffset(FILE *file, int line, int32_t offset)
{
    long pos = ftell(file);
    if (line == 0) return (int32_t)pos;
    if (pos < offset || fseek(file, offset, SEEK_SET) != 0) return -1;
    static uint8_t buf[4096];
    long at = offset;
    while (at < pos) {
        uint32_t piece = (uint32_t)(pos - at) > sizeof buf ? (uint32_t)sizeof buf
                                                           : (uint32_t)(pos - at);
        if (fread(buf, 1, piece, file) != piece) return -1;
        int16_t n = FRM_UartSend(line, buf, piece);
        if (n < 0 || (uint32_t)n != piece) return -1;
        at += piece;
    }
    _ksfsys_drain(line);
    return (int32_t)pos;
}

// The bytes enter the checksum only after the line has taken them all. With size 2, 0x1234 goes
// out as 12 34 big-endian and as 34 12 little-endian.
int KSF_SysSendImgValue(uint32_t value, KSF_FLETCHER_CRC *crc, uint16_t size, int bigEndian,
                        int line)
{
    uint8_t bytes[4] = {0, 0, 0, 0};
    if (size > 4) return -1;
    for (uint16_t i = 0; i < size; i++) {
        uint16_t shift = bigEndian ? (uint16_t)(8 * (size - 1 - i)) : (uint16_t)(8 * i);
        bytes[i] = (uint8_t)(value >> shift);
    }
    if (FRM_UartSend(line, bytes, size) != (int16_t)size) return -1;
    for (uint16_t i = 0; i < size; i++) KSF_FletcherCrcAdd(crc, bytes[i]);
    return 0;
}

// Marks the configuration words inside a D record. The mark is itself those four 16-bit words:
// when sending, the same 8 bytes are read again and passed through change_word.
static const uint8_t s_block[8] = {0xBA, 0xAB, 0xAD, 0xDE, 0xEF, 0xBE, 0xAB, 0x0C};

// k is the word's place in the block, 0 to 3; words 0 and 2 pass unchanged. Bits are flipped, not
// set, so the outcome depends on the word in the image. With none of its three settings
// configured, word 3 passes unchanged too, since InternalLNAEnable defaults to 1.
static uint16_t change_word(int k, uint16_t w)
{
    if (k == 1) {
        // A refused word reads as AUTO; the boot's reading of the plan said it.
        int32_t plan = KSF_CFG_PLAN_AUTO;
        KSF_CfgReadWord("Kavex:KavexMode", &plan);
        if (plan == KSF_CFG_PLAN_QLIM1) w ^= 0x0001;
    } else if (k == 3) {
        if (KSF_CfgGetBoolean("Kavex:EraseNvRamOnce", 0)) w ^= 0x0001;
        if (!KSF_CfgGetBoolean("Kavex:InternalLNAEnable", 1)) w ^= 0x0002;
        if (KSF_CfgGetBoolean("Kavex:FrefOutEnable", 0)) w ^= 0x0004;
    }
    return w;
}

FILE *_ksfsys_openImage(const char *path)
{
    // Boots are retried: the same refusal is said once.
    static char said[64];
    FILE *f = fopen_regular(path);
    if (f) {
        // A successful open forgets the last refusal, so a later one is logged even if its text is
        // the same.
        said[0] = 0;
        return f;
    }
    int err = errno;
    if (err == EINVAL) {
        char buf[96];
        const char *kind = file_kind_text(path, buf, sizeof buf);
        if (strncmp(said, kind, sizeof said - 1) != 0) {
            snprintf(said, sizeof said, "%.60s", kind);
            KSF_LogMsgF("ERROR: cannot open image file %s: %s is there\n", path, kind);
        }
    }
    // The logging above may change errno, and _ksfsys_downloadFile looks at it after a null
    // return.
    errno = err;
    return nullptr;
}

// Validating (line 0): the chip id of the last block, given only when the
// walk reaches the end record and its stored checksum matches. Sending: 1
// once the end record and the recomputed checksum went out.
uint32_t KSF_SysProcessImage(const char *path, int line)
{
    if (!path) return 0;
    FILE *f = _ksfsys_openImage(path);
    if (!f) return 0;
    KSF_FLETCHER_CRC crc;
    KSF_FletcherCrcInit(&crc);
    // The leading ud stays out of the checksum, which starts with qLIM.
    if (!KSF_SysIsImgData(f, nullptr, "ud") || !KSF_SysIsImgData(f, &crc, "qLIM")) {
        fclose(f);
        return 0;
    }
    uint32_t result = 0;
    uint32_t chipId = 0;
    int32_t sentOffset = 0;
    for (;;) {
        uint32_t address, length;
        if (KSF_SysIsImgData(f, &crc, "D")) {
            if (KSF_SysReadImgValue(f, &crc, 4, 1, &address) || KSF_SysReadImgValue(f, &crc, 4, 1, &length))
                break;
            int32_t left = KSF_SysReadImgData(f, &crc, length, s_block, 8);
            if (left == -2) break;
            // The record has no block and its data is already walked; a later send picks it up
            // from sentOffset.
            if (left < 0) continue;
            if (line != 0) {
                // Sends everything before the block unchanged. For the first block that starts at
                // the beginning of the file, ud included.
                int32_t at = KSF_SysSendFromOffset(f, line, sentOffset);
                if (at < 0) break;
                sentOffset = at;
                int failed = 0;
                for (int k = 0; k < 4 && !failed; k++) {
                    uint32_t w;
                    // The word from the file bypasses the checksum; KSF_SysSendImgValue adds the
                    // word that is really sent.
                    if (KSF_SysReadImgValue(f, nullptr, 2, 0, &w)) { failed = 1; break; }
                    if (KSF_SysSendImgValue(change_word(k, (uint16_t)w), &crc, 2, 0, line))
                        failed = 1;
                    // Skips the two file bytes that the sent word stands for, so the next stretch
                    // starts after the block.
                    sentOffset += 2;
                }
                if (failed) break;
                left -= 8;
            } else {
                if (KSF_SysReadImgData(f, &crc, 8, nullptr, 0) == -2) break;
                uint32_t id;
                // The chip id is the 4 bytes after the 8-byte block, so at least 12 must be left
                // from the block's start. With left at 80, 68 remain to be walked.
                if ((uint32_t)left < 12 || KSF_SysReadImgValue(f, &crc, 4, 0, &id)) break;
                chipId = id;
                left -= 12;
            }
            if (KSF_SysReadImgData(f, &crc, (uint32_t)left, nullptr, 0) == -2) break;
        } else if (KSF_SysIsImgData(f, &crc, "T")) {
            if (KSF_SysReadImgValue(f, &crc, 4, 1, &address) || KSF_SysReadImgValue(f, &crc, 4, 1, &length))
                break;
            if (KSF_SysReadImgData(f, &crc, length, nullptr, 0) == -2) break;
        } else if (KSF_SysIsImgData(f, &crc, "E")) {
            uint32_t w0, w1;
            if (KSF_SysReadImgValue(f, &crc, 4, 1, &w0) || KSF_SysReadImgValue(f, &crc, 4, 1, &w1))
                break;
            if (line != 0) {
                // The stored checksum must be there: a cut image is not sent whole.
                long here = ftell(f);
                uint32_t stored;
                if (KSF_SysReadImgValue(f, nullptr, 2, 1, &stored)) break;
                // Back to the end of the E record's values, so the stretch sent next stops short
                // of the stored checksum and the recomputed one takes its place.
                fseek(f, here, SEEK_SET);
                if (KSF_SysSendFromOffset(f, line, sentOffset) < 0) break;
                if (KSF_SysSendImgValue(KSF_FletcherCrcGet(&crc), nullptr, 2, 1, line)) break;
                result = 1;
            } else {
                uint32_t stored;
                if (KSF_SysReadImgValue(f, nullptr, 2, 1, &stored) == 0 &&
                    stored == KSF_FletcherCrcGet(&crc))
                    result = chipId;
            }
            break;
        } else {
            break;
        }
    }
    fclose(f);
    return result;
}

uint32_t KSF_SysGetChipID(const char *path)
{
    return KSF_SysProcessImage(path, 0);
}

int16_t KSF_SysCV271xSendImage(const char *path)
{
    int line = g_KSF_SysG.hGpsPort;
    if (line == 0) return 0;
    return (int16_t)KSF_SysProcessImage(path, line);
}

// Accepts the image when reply is one of the strings listed for its chip id, compared whole,
// closing carriage return included. A null reply accepts a path without opening the file. An image
// whose walk or checksum fails has id 0, finds no list and is refused.
int KSF_SysIsValidCV271xImage(const char *path, const char *reply)
{
    static const char *const es4[] = {"0 0a050600 00202041\r", nullptr};
    static const char *const es5[] = {
        "0 0a050600 00202050\r", "0 0a050600 00202150\r", "0 0a050600 00203150\r",
        "0 0a050600 00223150\r", "0 0a050600 00222150\r", "0 0a050600 00203050\r",
        "0 0a050600 00203052\r", "0 0a050600 00202052\r", nullptr};
    static const char *const es1[] = {"0 04010a00 00002002\r", nullptr};
    if (!path) return 0;
    if (!reply) return 1;
    uint32_t id = KSF_SysGetChipID(path);
    const char *const *list = id == 0xC2710E54u ? es4 : id == 0xC2710E55u ? es5
                            : id == 0xC2711E51u ? es1 : nullptr;
    if (!list) return 0;
    for (; *list; list++)
        if (strcmp(*list, reply) == 0) return 1;
    return 0;
}

int _ksfsys_boot_CV2710(void)
{
    KSF_SYS_CONTROL *g = &g_KSF_SysG;
    _ksfsys_sendLOD("UV\n");
    // The listed replies are 20 characters long with their carriage return; one more holds the
    // terminator.
    char reply[21];
    if (_ksfsys_read_response_CV2700(reply, 20) != 0 ||
        !KSF_SysIsValidCV271xImage(g->szImagePath, reply)) {
        _ksfsys_fail("ERROR: Image file is not correct format for this chip\n");
        return -1;
    }
    KRN_Trace("INFO: downloading Kavex GML firmware(CV2710)\n");
    if (KSF_SysCV271xSendImage(g->szImagePath) == 0) return -1;
    char r[3];
    // A reply cut short still counts if its first character arrived; only silence is reported as
    // no response.
    if (_ksfsys_read_response_CV2700(r, 2) != 0 && r[0] == '\0') {
        _ksfsys_fail("ERROR: CV271x image file download failed (NO RESPONE from 271x)\n");
        return -1;
    }
    if (r[0] == '0') return 0;
    _ksfsys_fail("ERROR: CV271x image file download failed (retval=%c)\n", r[0]);
    return -1;
}
