// $PQLM reports (FOM, QUAL, CLKOFFSET, AGC, SDB, TDC) and the answers to the
// configuration commands (CFG_R, CFG_S, the version lines and the ESP lines).
#include <cinttypes>
#include <cstring>

#include "nmea.h"
#include "nmea_format.h"

namespace {

// Builds the proprietary report lines and the configuration answers out of fixed word positions in
// a message. The encoders write plain text into the caller's buffer, ending a line in "*00" to
// hold the place of the checksum that NMEA_add_crc then puts in. The two NMEA_prepare functions at
// the end pack such text into message buffers of the shared NMEASubsData. Word numbers are not
// checked against the message length here, so a caller has to pass a message padded to full size,
// as NMEA_build does.
const double kAgcScale = 0.0030517578125;

uint32_t u32(const uint16_t* m, size_t k) { return qbp_get32(m, k); }
int32_t i32(const uint16_t* m, size_t k) { return qbp_get_i32(m, k); }
int s16(const uint16_t* m, size_t k) { return (int)(int16_t)m[k]; }
// A signed 16-bit value printed as unsigned: its 32-bit two's complement.
unsigned su(const uint16_t* m, size_t k) { return (unsigned)(uint32_t)(int32_t)(int16_t)m[k]; }

// The version lines of section 9 from a configuration answer or echo.
void version_lines(const QbpMsg* a, char* text) {
    // Two sentences share one buffer, and start marks where the current one begins, so that each
    // checksum covers its own line only.
    NMEA_OUT o;
    nmea_out_init(&o, text, 200);
    size_t start = o.len;
    nmea_out(&o, "$PQLM,CFG_R,%02i,2,%i,", 9, 1);
    // The version text (words 8 to 39; the user's text is merged into it)
    // stays one field: a character that would end, split or start a
    // sentence or field ("$", "!", "*", ",", "\\", "^", "~"), a control
    // character or a byte outside printable ASCII is shown as "_".
    char ver[64 + 1];
    size_t n = 0;
    // Bytes 16 to 79 are words 8 to 39. The bound on n keeps one place for the terminator, so all
    // 64 characters fit.
    for (size_t i = 16; n + 1 < sizeof ver && i < 80; ++i) {
        uint8_t b = qbp_get_byte(a, i);
        if (b == 0)
            break;
        // The zero byte has to be ruled out before this test, because strchr also finds the
        // terminator of its list and would turn the end of the text into "_".
        if (b < 0x20 || b > 0x7E || strchr("$!*,\\^~", b) != nullptr)
            b = '_';
        ver[n++] = (char)b;
    }
    ver[n] = '\0';
    nmea_out(&o, "%s", ver);
    nmea_out(&o, ",%04x,QBP_%u.%u*00\r\n", (unsigned)a[40], (unsigned)(a[41] >> 8), (unsigned)(a[41] & 0xFF));
    NMEA_add_crc(text + start);
    start = o.len;
    nmea_out(&o, "$PQLM,CFG_R,%02i,2,%i,", 9, 2);
    // The first field reads "DIFF" when the 32-bit values at words 6 and 62 differ and is empty
    // otherwise.
    nmea_out(&o, "%s,%04X,%i,%i,%" PRIu32 ",%u,%u*00\r\n", u32(a, 6) != u32(a, 62) ? "DIFF" : "", (unsigned)a[51],
             s16(a, 53), s16(a, 54), u32(a, 44), (unsigned)a[46], su(a, 55));
    NMEA_add_crc(text + start);
}

// Prints the 16 words from first on. With bit 0 of word 6 clear, each of them is shown as -1, so
// the line keeps its number of fields.
void esp_line(const QbpMsg* a, char* text, int line, size_t first) {
    NMEA_OUT o;
    nmea_out_init(&o, text, 82);
    nmea_out(&o, "$PQLM,ESP,2,%1i", line);
    for (size_t k = first; k < first + 16; ++k)
        nmea_out(&o, ",%i", (a[6] & 1u) ? (int)a[k] : -1);
    nmea_out(&o, "*00\r\n");
    NMEA_add_crc(text);
}

}  // namespace

void NMEA_encode_fom(const QbpMsg* f, char* text, size_t size) {
    snprintf(text, size, "$PQLM,FOM,%.3f*00\r\n", nmea_dbl(f, 59));
    NMEA_add_crc(text);
}

void NMEA_encode_qlt(const QbpMsg* f, char* text) {
    // One row per field, in output order. The last row's format also ends the sentence, so a new
    // field has to go in before it, and the row that was last must stay last.
    static const struct {
        size_t word;
        uint16_t bit;
        double lo, hi;
        const char* fmt;
    } kFields[] = {
        {112, 0x02, 0, 99999, "%.1f,"}, {115, 0x01, 0, 99999, "%.1f,"}, {118, 0x04, -1, 1, "%.2f,"},
        {121, 0x08, 0, 99, "%.1f,"},    {124, 0x10, 0, 999, "%.2f,"},   {127, 0x20, 0, 9999, "%.1f,"},
        {130, 0x40, 0, 99, "%.1f*00\r\n"},
    };
    NMEA_OUT o;
    nmea_out_init(&o, text, 73);
    nmea_out(&o, "$PQLM,QUAL,");
    nmea_put_time(&o, f[88], f[89]);
    nmea_out(&o, ",");
    uint16_t flags = f[103];
    for (size_t i = 0; i < sizeof kFields / sizeof kFields[0]; ++i) {
        double v = nmea_dbl(f, kFields[i].word);
        int last = i + 1 == sizeof kFields / sizeof kFields[0];
        // A value is printed only if its flag is set and it lies in the row's range; NaN fails
        // both comparisons. Otherwise just the separator is written, to keep later fields in
        // place. With only flag 0x02 set and 3.24 at word 112, the fields read "3.2,,,,,,*00".
        if ((flags & kFields[i].bit) && v >= kFields[i].lo && v <= kFields[i].hi) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            nmea_out(&o, kFields[i].fmt, v);
#pragma GCC diagnostic pop
        } else {
            nmea_out(&o, last ? "*00\r\n" : ",");
        }
    }
    NMEA_add_crc(text);
}

void NMEA_encode_clk(const QbpMsg* f, char* text, const NMEA_SUBS_DATA* d) {
    NMEA_OUT o;
    nmea_out_init(&o, text, 37);
    // A clockFreq of 26000000 prints as 26.00000.
    nmea_out(&o, "$PQLM,CLKOFFSET,%08.5f,", (double)d->clockFreq / 1000000.0);
    // The low byte of word 86 is the fix quality; at 0 the offset field stays empty.
    if (f[86] & 0xFF)
        nmea_out(&o, "%.3f*00\r\n", nmea_dbl(f, 53) * 0.6347513678891978 * (double)d->clockFreq / 1000000000.0);
    else
        nmea_out(&o, "*00\r\n");
    NMEA_add_crc(text);
}

void NMEA_encode_agc(const uint16_t* a, char* text) {
    NMEA_OUT o;
    nmea_out_init(&o, text, 107);
    nmea_out(&o, "$PQLM,AGC,%u,%u", (unsigned)a[4], (unsigned)a[5]);
    // The scale equals 100 / 32768. Words 6 and 7 are signed and the next eight are not: 0xC000
    // prints as -50.0 here but as 150.0 in the lines below.
    nmea_out(&o, ",%.1f,%.1f", s16(a, 6) * kAgcScale, s16(a, 7) * kAgcScale);
    nmea_out(&o, ",%.1f,%.1f,%.1f,%.1f", a[8] * kAgcScale, a[9] * kAgcScale, a[10] * kAgcScale, a[11] * kAgcScale);
    nmea_out(&o, ",%.1f,%.1f,%.1f,%.1f", a[12] * kAgcScale, a[13] * kAgcScale, a[14] * kAgcScale,
             a[15] * kAgcScale);
    // Three 4-bit values from one word: 0x0321 prints as 3,2,1.
    nmea_out(&o, ",%u,%u,%u", (unsigned)((a[16] >> 8) & 0xF), (unsigned)((a[16] >> 4) & 0xF),
             (unsigned)(a[16] & 0xF));
    nmea_out(&o, ",%u,%i,%i*00\r\n", (unsigned)a[17], s16(a, 18), s16(a, 19));
    NMEA_add_crc(text);
}

void NMEA_encode_sdb(const QbpMsg* s, char* text, const NMEA_SUBS_DATA* d) {
    NMEA_OUT o;
    nmea_out_init(&o, text, 60);
    uint32_t n = s[QBP_W_PLEN] / 22u;
    if (n > NMEA_SAT_MAX_ITEMS)
        n = NMEA_SAT_MAX_ITEMS;
    uint32_t heard = 0, all = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint16_t* it = s + 6 + 22 * i;
        // Numbers outside 1 to 32 have no place in the 32-bit maps, and the shift below would be
        // undefined for them. Items with the top bit of word 1 set are left out too, as in the GSV
        // sentence.
        if ((it[1] & 0x8000u) || it[0] < 1 || it[0] > 32)
            continue;
        // Satellite 5 sets 0x00000010 in all, and in heard as well if word 20 of its item is not
        // 0.
        uint32_t bit = 1u << (it[0] - 1);
        all |= bit;
        if (it[20] != 0)
            heard |= bit;
    }
    nmea_out(&o, "$PQLM,SDB,GPS,%08" PRIx32 ",%08" PRIx32, d->epheExist, d->almExist);
    nmea_out(&o, ",%08" PRIx32 ",%08" PRIx32, heard, all);
    nmea_out(&o, d->ionoSource == 2 ? ",F*00\r\n" : ",T*00\r\n");
    NMEA_add_crc(text);
}

void NMEA_encode_tracker_dc_debug(const QbpMsg* m, char* text) {
    NMEA_OUT o;
    nmea_out_init(&o, text, 60);
    nmea_out(&o, "$PQLM,TDC,0x%04X,0x%04X,%d,%d,%d,%d,%d,%d*00\r\n", (unsigned)m[4], (unsigned)m[5], (int)m[8],
             (int)m[9], (int)m[10], (int)m[11], (int)m[7], (int)m[6]);
    NMEA_add_crc(text);
}

// The low three bits of word 4 choose the kind of answer: 0 prints the values of the section in
// word 3, 1 confirms a setting, 3 gives an error line, and the rest leave the text empty.
void NMEA_encode_cfg_reply(const QbpMsg* a, char* text, char* espLine) {
    NMEA_OUT o;
    nmea_out_init(&o, text, 200);
    // NMEA_prepare_cfg_reply looks at this first character to tell whether a second line was made.
    if (espLine)
        espLine[0] = '\0';
    uint16_t sec = a[3];
    switch (a[4] & 7u) {
    case 0:
        break;
    case 1:
        // Section 0 also reports word 5 less one: a 5 there gives "$PQLM,CFG_S,00,04".
        if (sec == 0)
            nmea_out(&o, "$PQLM,CFG_S,%02i,%02i*00\r\n", 0, (int)(uint16_t)(a[5] - 1));
        else
            nmea_out(&o, "$PQLM,CFG_S,%02i*00\r\n", (int)sec);
        NMEA_add_crc(text);
        return;
    case 3: {
        char err[32];
        NMEA_encode_err(err, 5, 7, 0);
        nmea_out(&o, "%s", err);
        return;
    }
    default:
        return;
    }
    switch (sec) {
    case 0:
        nmea_out(&o, "$PQLM,CFG_R,%02i,%04x,%01i,%i,%" PRIu32 ",%02X*00\r\n", 0, (unsigned)a[6], (int)a[7],
                 (int)a[8], u32(a, 10), (unsigned)a[13]);
        break;
    case 1:
        nmea_out(&o, "$PQLM,CFG_R,%02i,%i,%i,%i,%i,%i,%i,%u,%i,%u*00\r\n", 1, (int)a[6], (int)a[7], (int)a[8],
                 (int)a[9], (int)a[10], (int)a[11], (unsigned)a[12], s16(a, 13), (unsigned)a[14]);
        break;
    case 3:
        nmea_out(&o, "$PQLM,CFG_R,%02i,%02i,%02i*00\r\n", 3, s16(a, 6), (int)a[7]);
        break;
    case 8:
        nmea_out(&o, "$PQLM,CFG_R,%02i,%" PRIi32 ",%" PRIi32 ",%" PRIi32 ",%" PRIu32 ",%u,%u,%x,%.2f,%u,%x*00\r\n", 8,
                 i32(a, 6), i32(a, 8), i32(a, 10), u32(a, 12), (unsigned)a[14], su(a, 15), (unsigned)a[16],
                 nmea_dbl(a, 18), (unsigned)a[24], (unsigned)a[25]);
        break;
    case 9:
        // Starts again at the beginning of text and adds both checksums itself, hence the return
        // past the common NMEA_add_crc at the end.
        version_lines(a, text);
        return;
    case 10:
        nmea_out(&o, "$PQLM,CFG_R,%02i,%i,%04x,%08" PRIX32 "*00\r\n", 10, (int)a[6], (unsigned)a[7], u32(a, 8));
        break;
    case 11:
        nmea_out(&o, "$PQLM,CFG_R,%02i,%i,%x,%i,%i,%i,%i,%i,%i,%x,%i,%i,%i,%x,%x,%x*00\r\n", 11, (int)a[6],
                 (unsigned)a[7], (int)a[8], (int)a[9], (int)a[10], s16(a, 11), s16(a, 12), s16(a, 13),
                 (unsigned)a[14], (int)a[15], (int)a[16], (int)a[18], (unsigned)a[19], (unsigned)a[20],
                 (unsigned)a[21]);
        break;
    case 13: {
        nmea_out(&o, "$PQLM,CFG_R,%02i,%i,%i,%i,%.4f,%.4f,", 13, (int)a[6], (int)a[7], s16(a, 8), nmea_dbl(a, 10),
                 nmea_dbl(a, 13));
        char name[8];
        size_t n = 0;
        // Takes at most 7 characters from byte 32 on and stops at a zero byte, leaving room in
        // name for the terminator.
        while (n < 7) {
            uint8_t b = qbp_get_byte(a, 32 + n);
            if (b == 0)
                break;
            name[n++] = (char)b;
        }
        name[n] = '\0';
        nmea_out(&o, "%s,%03i*00\r\n", name, (int)a[24]);
        break;
    }
    case 17:
        nmea_out(&o, "$PQLM,CFG_R,%02i,%.2f,%.2f,%u,%u*00\r\n", 17, nmea_dbl(a, 6), nmea_dbl(a, 9), (unsigned)a[12],
                 (unsigned)a[13]);
        break;
    case 18:
        nmea_out(&o, "$PQLM,CFG_R,%02i,%i,%i,%i,%u,%u,%u*00\r\n", 18, (int)a[8], (int)a[9], s16(a, 10),
                 (unsigned)a[11], (unsigned)a[12], su(a, 13));
        break;
    case 23:
        // The 32 values take two lines: words 10 to 25 go to espLine and words 26 to 41 to text.
        // Without espLine only the second line is built.
        if (espLine)
            esp_line(a, espLine, 1, 10);
        esp_line(a, text, 2, 26);
        return;
    case 28:
        nmea_out(&o, "$PQLM,CFG_R,%02i,%u,%" PRIu32 ",%u,%u*00\r\n", 28, (unsigned)a[6], u32(a, 8), (unsigned)a[10],
                 (unsigned)a[11]);
        break;
    case 29:
        nmea_out(&o, "$PQLM,CFG_R,%02i,%u,%u*00\r\n", 29, (unsigned)a[6], (unsigned)a[7]);
        break;
    default: {
        char err[32];
        NMEA_encode_err(err, 5, 4, 0);
        nmea_out(&o, "%s", err);
        return;
    }
    }
    NMEA_add_crc(text);
}

// Sends a first ESP line at once, with the tag of the answer so that it reaches the same port,
// which puts it ahead of the line returned. The returned reply is neither tagged nor sent yet; the
// caller does both.
uint16_t* NMEA_prepare_cfg_reply(const QbpMsg* a) {
    char text[204], esp[84];
    NMEA_encode_cfg_reply(a, text, esp);
    if (esp[0] != '\0') {
        nmea_put_msg_text(NMEASubsData.esp, NMEA_W_ESP, esp);
        nmea_set_tag(NMEASubsData.esp, nmea_tag(a));
        NMEA_send_answer(NMEASubsData.esp, 1);
    }
    uint16_t* reply = NMEA_next_cfg_reply();
    nmea_put_msg_text(reply, NMEA_W_CFGREPLY, text);
    return reply;
}

void NMEA_prepare_version(const QbpMsg* echo) {
    char text[204];
    version_lines(echo, text);
    nmea_put_msg_text(NMEASubsData.version, NMEA_W_VERSION, text);
}
