// The $PQLM command decoder: framing and checksum, the command table, the
// typed field parser and the command handlers that turn a command into one
// bus message (mostly a configuration request to the storable application).
#include <cstdlib>
#include <cstring>

#include "krn_number.h"
#include "krn_trace.h"
#include "nmea.h"
#include "qposlib.h"

namespace {

// Error codes of the ERR answer.
enum {
    // Command handlers return one of these. Any value but E_OK makes NMEA_decode discard the
    // message built so far and send the error line with this number instead.
    E_OK = 0,
    E_BLOCK = 1,
    E_USER = 2,
    E_COMMAND = 3,
    E_SECTION = 4,
    E_FIELD = 5,
    E_FRAME = 6,
    E_ASSIST = 7
};

// Each value is the index of its word in cmd_list, whose entry 0 is the sentence header, so the
// two lists and kCommands have to change together: CMD_SET is 10 and cmd_list[10] is "SET,".
enum {
    CMD_ASSIST = 1, CMD_CORR, CMD_RECLAIM, CMD_STORELGF, CMD_GETLGF, CMD_START, CMD_STOP, CMD_SLEEP,
    CMD_WAKEUP, CMD_SET, CMD_CONFIG, CMD_GETCONFIG, CMD_VERSION, CMD_LGF, CMD_ESP, CMD_PVT, CMD_INTNAV, CMD_TDC
};

// Entries are compared as prefixes of the text after the header. A trailing '*' admits the command
// only without arguments and a trailing ',' demands them; START, STOP and SLEEP carry neither,
// because their handlers look at that character themselves.
const char* const cmd_list[] = {"$PQLM,", "ASSIST,", "CORR,", "RECLAIM", "STORELGF", "GETLGF*",
                                "START", "STOP", "SLEEP", "WAKEUP*", "SET,", "CONFIG,",
                                "GETCONFIG,", "VERSION*", "LGF,", "ESP,", "PVT,", "INTNAV,", "TDC*"};
const int kCommands = 18;

}  // namespace

// Field types of the parser, by use.
const char* const parameter_list[] = {"xiizlX*14", "iiiiiiiii", "ii", "ix", "ixiiiiiixiiiiixx", "iiizffs8iz", "iz",
                                      "liiiiii", "ffii", "zli", "zte", "fffZizl", "izlii", "ii"};
const char* const par_mnemonic_list[] = {"SBAS,", "ANT,", "NAVMODE,", "2D,", "AEUI,", "TRACKERDC,", "RTCCALIB,", "ACQDC,"};

namespace {

int is_digit(char c) { return c >= '0' && c <= '9'; }
int starts(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// Optional "-" and decimal digits: the value (none = 0) and how many digits
// there were; a field longer than 36 bits reads as 2^36 so that it stays
// out of range.
int64_t read_integer(const char** p, int* count) {
    const char* s = *p;
    int neg = 0;
    if (*s == '-') {
        neg = 1;
        ++s;
    }
    // After a lone "-" the cursor has moved although the count is 0, which is how the 'i' field
    // tells it from an empty field.
    KRN_DIGITS d = KRN_ScanDigits(s, 10);
    *p = d.end;
    *count = d.count;
    // 2^36 lies outside both widths that fits is asked about, with either sign: 99999999999
    // becomes 68719476736 and is refused as a 32-bit field instead of wrapping into a plausible
    // value.
    int64_t v = d.over || d.value > (1ull << 36) ? (1ll << 36) : (int64_t)d.value;
    return neg ? -v : v;
}

// Decimal with optional sign, saturating at 32 bits.
int32_t read_decimal(const char** p) {
    int count;
    int64_t v = read_integer(p, &count);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return (int32_t)v;
}

// Hexadecimal digits, at least one, of at most max: 0 with the value, -1
// when the field is no such number.
int read_hex(const char** p, uint64_t max, uint64_t* value) {
    KRN_DIGITS d = KRN_ScanDigits(*p, 16);
    // The cursor and the value are written only after this test, so a refused field leaves both as
    // they were.
    if (d.count == 0 || d.over || d.value > max)
        return -1;
    *p = d.end;
    *value = d.value;
    return 0;
}

// A field fits its words when the whole value reads as a signed or as an
// unsigned number of that width; it is checked before it is narrowed.
int fits(int64_t v, int bits) {
    // For 16 bits this admits -32768 to 65535, so -1 and 65535 both pass and both are stored as
    // 0xFFFF.
    return v >= -(1ll << (bits - 1)) && v <= (int64_t)((1ull << bits) - 1u);
}

int digits(const char* s, int n, int* value) {
    int v = 0;
    // Takes exactly n digits and stops at the first other character, so a NUL in the text is never
    // passed. Whether more digits follow is left to the caller.
    for (int i = 0; i < n; ++i) {
        if (!is_digit(s[i]))
            return -1;
        v = v * 10 + (s[i] - '0');
    }
    *value = v;
    return 0;
}

// Words a field of a type takes; 0 for an unknown type.
size_t type_words(char t, int n) {
    switch (t) {
    case 'i': case 'x': case 'z':
        return 1;
    case 'l': case 'X':
        return 2;
    case 'f': case 'a': case 'o': case 't': case 'e': case 'Z':
        return 3;
    case 's':
        // Text is packed two characters to a word, rounded up: s8 takes 4 words and s5 takes 3.
        return (size_t)(n + 1) / 2;
    default:
        return 0;
    }
}

// Latitude (deg 2 digits, limit 90) or longitude (3 digits, limit 180).
int read_angle(const char** p, int degDigits, int limit, char pos, char neg, double* out) {
    // Degrees and minutes are run together and the hemisphere follows a comma, so one angle type
    // covers two comma-separated fields. "4807.0380,N" gives 48 + 7.0380 / 60 = 48.1173; with S
    // the result is negative.
    const char* s = *p;
    int deg, min, frac;
    if (digits(s, degDigits, &deg) != 0 || deg > limit)
        return -1;
    s += degDigits;
    if (digits(s, 2, &min) != 0 || min >= 60)
        return -1;
    s += 2;
    if (*s != '.')
        return -1;
    ++s;
    // The scale of 10000 below holds only for exactly four decimals, so a fifth digit is refused.
    if (digits(s, 4, &frac) != 0 || is_digit(s[4]))
        return -1;
    s += 4;
    if (*s != ',')
        return -1;
    ++s;
    if (*s != pos && *s != neg)
        return -1;
    double v = deg + (min + frac / 10000.0) / 60.0;
    // The degree test alone lets 90 through with minutes behind it: "9030.0000" would be 90.5 and
    // is stopped here.
    if (v > limit)
        return -1;
    *out = *s == neg ? -v : v;
    *p = s + 1;
    return 0;
}

// One field of type t at *p into w (room words left). 0 or -1.
int read_field(const char** p, char t, int n, uint16_t* w, size_t room) {
    // Checked before anything is parsed, so no branch below can write past the output. put_data
    // keeps its write position within the output size, so the room passed in does not wrap below
    // zero.
    if (type_words(t, n) > room)
        return -1;
    const char* s = *p;
    switch (t) {
    case 'i': {
        // An empty field is 0; a sign alone is no number.
        int count;
        int64_t v = read_integer(&s, &count);
        if ((count == 0 && s != *p) || !fits(v, 16))
            return -1;
        w[0] = (uint16_t)v;
        break;
    }
    case 'l': {
        int count;
        int64_t v = read_integer(&s, &count);
        if (count == 0 || !fits(v, 32))
            return -1;
        qbp_put32(w, 0, (uint32_t)v);
        break;
    }
    case 'x': {
        uint64_t v;
        if (read_hex(&s, 0xFFFFu, &v) != 0)
            return -1;
        w[0] = (uint16_t)v;
        break;
    }
    case 'X': {
        uint64_t v;
        if (read_hex(&s, 0xFFFFFFFFu, &v) != 0)
            return -1;
        qbp_put32(w, 0, (uint32_t)v);
        break;
    }
    case 'f': {
        // The integer part stops at index 30 and the fraction at 38, which leaves space for the
        // point and the NUL. A digit still waiting after these loops fails the field rather than
        // being cut off.
        char num[40];
        size_t k = 0, digitCount = 0;
        if (*s == '-')
            num[k++] = *s++;
        while (is_digit(*s) && k < 30) {
            num[k++] = *s++;
            ++digitCount;
        }
        if (*s == '.') {
            num[k++] = *s++;
            while (is_digit(*s) && k < 38) {
                num[k++] = *s++;
                ++digitCount;
            }
        }
        if (is_digit(*s) || digitCount == 0)
            return -1;  // too many digits, or none
        num[k] = '\0';
        // strtod sees only a sign, digits and a point, so exponents, hexadecimal forms, "inf" and
        // "nan" cannot reach it.
        QPOSLIB_DBL_dbl2qbp(w, strtod(num, nullptr));
        break;
    }
    case 'a':
    case 'o': {
        double v;
        if (read_angle(&s, t == 'a' ? 2 : 3, t == 'a' ? 90 : 180, t == 'a' ? 'N' : 'E', t == 'a' ? 'S' : 'W', &v) != 0)
            return -1;
        QPOSLIB_DBL_dbl2qbp(w, v);
        break;
    }
    case 't': {
        int h, m, sec;
        if (digits(s, 2, &h) != 0 || h >= 24 || digits(s + 2, 2, &m) != 0 || m >= 60 ||
            digits(s + 4, 2, &sec) != 0 || sec >= 60)
            return -1;
        s += 6;
        int ms = 0;
        if (*s == '.') {
            ++s;
            int scale = 100;
            // The first digit counts hundreds of milliseconds: ".5" gives 500 and ".1234" gives
            // 123, the fourth digit being skipped by the loop after this one.
            for (int k = 0; k < 3 && is_digit(*s); ++k, ++s, scale /= 10)
                ms += (*s - '0') * scale;
            while (is_digit(*s))
                ++s;
        }
        w[0] = (uint16_t)h;
        w[1] = (uint16_t)m;
        // Seconds and milliseconds share one word; with seconds limited to 59 the largest value is
        // 59999, which fits 16 bits.
        w[2] = (uint16_t)(sec * 1000 + ms);
        break;
    }
    case 'e': {
        int day, month, year;
        if (digits(s, 2, &day) != 0 || day >= 32 || digits(s + 2, 2, &month) != 0 || month >= 13 ||
            digits(s + 4, 2, &year) != 0)
            return -1;
        s += 6;
        w[0] = (uint16_t)day;
        w[1] = (uint16_t)month;
        // The year stays at two digits here; the time assistance handler adds the century.
        w[2] = (uint16_t)year;
        break;
    }
    case 's': {
        char str[10] = {0};
        int k = 0;
        while (*s != ',' && *s != '*' && *s != '\0') {
            // For s8 the first seven characters are stored and the eighth byte stays 0. An eighth
            // character is dropped and a ninth fails the field.
            if (k < n - 1)
                str[k] = *s;
            else if (k >= n)
                return -5;
            ++k;
            ++s;
        }
        // The length in a type string is a single digit, so n is at most 9 and the copy stays
        // inside str.
        qbp_put_bytes(w, 0, str, (size_t)n);
        break;
    }
    default:
        return -1;
    }
    *p = s;
    return 0;
}

// Zeroes one field of the type, as far as the room goes. put_data uses it to put a zero entry
// behind a list that ended early.
void clear_field(char t, int n, uint16_t* w, size_t room) {
    size_t k = type_words(t, n);
    for (size_t i = 0; i < k && i < room; ++i)
        w[i] = 0;
}

}  // namespace

// Reads exactly count digits. The cursor also moves past a character that is no digit, but not
// past the NUL, and the value is written only on success.
int GetNumber(const char** cursor, uint16_t* value, int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) {
        char c = **cursor;
        if (c == '\0')
            return -1;
        ++*cursor;
        if (!is_digit(c))
            return -1;
        v = v * 10u + (uint32_t)(c - '0');
        if (v > 0xFFFFu)
            return -1;  // does not fit the word
    }
    *value = (uint16_t)v;
    return 0;
}

// Walks the type string and the text together: each letter reads one field, with commas expected
// between fields and '*' after the last. Output is written as it goes, so after a failure out may
// hold the fields read before it; callers must then rebuild the message or parse into a scratch
// array.
int put_data(const char** input, const char* types, uint16_t* out, size_t outWords) {
    const char* s = *input;
    size_t w = 0;
    const char* t = types;
    while (*t != '\0') {
        // Skips in place (no input).
        if (*t == 'z' || *t == 'Z') {
            size_t k = *t == 'z' ? 1 : 3;
            if (w + k > outWords)
                return -1;
            w += k;
            ++t;
            continue;
        }
        char type = *t++;
        int n = 0;
        if (type == 's') {
            if (!is_digit(*t))
                return -1;
            n = *t++ - '0';
            if (n < 1)
                return -1;
        }
        if (type_words(type, n) == 0)
            return -1;
        if (*t == '*') {
            // A list of up to count fields.
            ++t;
            // The count comes from the type string, as in "X*14". Since the list branch returns
            // once it meets '*' in the text, a list can only be the last item of a type string.
            int count = (int)read_decimal(&t);
            for (int k = 0;; ++k) {
                if (k >= count)
                    return -1;  // more fields than the count
                int r = read_field(&s, type, n, out + w, outWords - w);
                if (r != 0)
                    return r;
                w += type_words(type, n);
                if (*s == '*') {
                    // With fewer values than the count, the next entry is zeroed so that the list
                    // ends with a 0; a full list has no such entry.
                    if (k + 1 < count)
                        clear_field(type, n, out + w, outWords - w);
                    *input = s;
                    return 0;
                }
                if (*s != ',')
                    return -5;
                ++s;
            }
        }
        int r = read_field(&s, type, n, out + w, outWords - w);
        if (r != 0)
            return r;
        w += type_words(type, n);
        // Skips behind a field are taken before the comma test, so "iz" ends after its one number
        // and does not demand a comma for the skipped word.
        while (*t == 'z') {
            if (w + 1 > outWords)
                return -1;
            ++w;
            ++t;
        }
        if (*t != '\0' && *t != '*') {
            if (*s != ',')
                return -5;
            ++s;
        }
    }
    *input = s;
    // The text has to stop at the checksum mark; surplus fields or stray characters after the last
    // type fail the command.
    return *s == '*' ? 0 : -4;
}

namespace {

// NMEA_decode must set this before it calls a handler: the handlers build their message through
// out_msg and leave their own output parameter unnamed or use it only to pass on.
uint16_t* g_out;  // the command output of the command being decoded
uint16_t* out_msg(void) { return g_out; }

// Starts a configuration request: section in word 3, operation in word 4, data from word 6.
// NMEA_decode later reads words 3 to 5 back to learn which answer to wait for. The buffer holds
// NMEA_W_CMDOUT words, so words may be at most 42.
uint16_t* cfg_msg(uint16_t words, uint16_t section, uint16_t op) {
    uint16_t* m = QBP_InitQbpMsg(out_msg(), words, QBPMSG_DATA_CFG, NMEA_BUS_PORT);
    m[3] = section;
    m[4] = op;
    return m;
}

int on_off(const char* arg, uint16_t* value) {
    if (starts(arg, "ON")) {
        *value = 1;
        return 0;
    }
    if (starts(arg, "OFF")) {
        *value = 0;
        return 0;
    }
    return 1;
}

}  // namespace

// Control section write with a code and the restart mask of the text.
int NMEA_set_config_control_bitmask(uint16_t* m, const char* text, int start) {
    static const struct {
        const char* word;
        uint32_t mask;
    } kMasks[] = {
        {",FACTORY*", 0xFFFFFF7Fu}, {",ALL*", 0x00027E7Fu},     {",COLD*", 0x00027E77u}, {",LGFCOLD*", 0x00027E76u},
        {",ESPCOLD*", 0x00020E77u}, {",RTCCOLD*", 0x00020673u}, {",SYSTIME*", 0x00000006u}, {",WARM*", 0x00000202u},
        {",NOEPHEWARM*", 0x00007A02u}, {",NOTIME*", 0x00020006u}, {",MEDIUM*", 0x00000002u},
    };
    if (text[0] == ',') {
        const char* p = text + 1;
        uint16_t w[2] = {0, 0};
        // The number is tried before the words, which is harmless for words that begin with
        // hexadecimal letters: ",FACTORY*" reads as FAC, then meets T instead of '*', fails, and
        // goes on to the table. The scratch array keeps that attempt out of the message.
        if (put_data(&p, "X", w, 2) == 0) {
            m[8] = w[0];
            m[9] = w[1];
            return E_OK;
        }
    }
    // Each word includes its leading comma and closing '*', so only the whole argument matches and
    // the order of the table does not matter.
    for (const auto& k : kMasks)
        if (starts(text, k.word)) {
            qbp_put32(m, 8, k.mask);
            return E_OK;
        }
    if (text[0] == '*') {
        qbp_put32(m, 8, 0);
        return E_OK;
    }
    // HOT and AUTO give the same zero mask as no argument, but only for START; the other callers
    // get E_FIELD for them.
    if (start && (starts(text, ",HOT*") || starts(text, ",AUTO*"))) {
        qbp_put32(m, 8, 0);
        return E_OK;
    }
    return E_FIELD;
}

namespace {

// Shared by START (4), STOP (1) and the PVT switches (10 and 11). The code goes into word 6 and
// the mask into words 8 and 9. The low operation bits are not 0, so the request waits for a write
// acknowledgement.
int control(uint16_t code, const char* text, int start) {
    uint16_t* m = cfg_msg(14, 10, 0x0201);
    m[6] = code;
    return NMEA_set_config_control_bitmask(m, text, start);
}

}  // namespace

int NMEA_decode_start(uint16_t*, const char* text) { return control(4, text, 1); }
int NMEA_decode_stop(uint16_t*, const char* text) { return control(1, text, 0); }

// Accepts no argument, a duration as hours, minutes and seconds, or a single hexadecimal mask. The
// duration is tried first; "SLEEP,10*" fails there for want of a comma and is then read as mask
// 0x10.
int NMEA_decode_sleep(uint16_t*, const char* text) {
    uint16_t* m = cfg_msg(14, 10, 0x0201);
    m[6] = 3;
    if (text[0] == '*')
        return E_OK;
    if (text[0] != ',')
        return E_FIELD;
    const char* p = text + 1;
    uint16_t w[4] = {0, 0, 0, 0};
    if (put_data(&p, "iiiz", w, 4) == 0) {
        // An 'i' field admits values up to 65535; read back as signed, those above 32767 turn
        // negative and the range test refuses them.
        int h = (int16_t)w[0], mi = (int16_t)w[1], s = (int16_t)w[2];
        int32_t total = h * 3600 + mi * 60 + s;
        // The shortest duration is 5 seconds and the longest 24:59:59, which is 86400 + 3540 + 59
        // = 89999. A duration out of range ends the command here and is not tried as a mask.
        if (h < 0 || mi < 0 || s < 0 || h > 24 || mi > 59 || s > 59 || total < 5 || total > 89999)
            return E_FIELD;
        m[10] = w[0];
        m[11] = w[1];
        m[12] = w[2];
        return E_OK;
    }
    p = text + 1;
    uint16_t x[2] = {0, 0};
    if (put_data(&p, "X", x, 2) == 0) {
        m[8] = x[0];
        m[9] = x[1];
        return E_OK;
    }
    return E_FIELD;
}

// Builds a read request for one section, with the table giving the number of words to ask for. The
// entry matters only for section 0, where it is the port index. Besides GETCONFIG, the commands
// GETLGF, VERSION and PVT,GETSTATUS come through here with fixed sections.
int NMEA_getconfig(uint16_t*, uint16_t section, uint16_t entry) {
    static const struct {
        uint16_t section, words;
    } kRead[] = {{0, 36}, {1, 10}, {3, 2}, {8, 20}, {9, 58}, {10, 8}, {11, 16},
                 {13, 20}, {17, 8}, {18, 8}, {28, 6}, {29, 2}};
    for (const auto& r : kRead)
        if (r.section == section) {
            // A port that is not hosted has no configuration to read.
            if (section == 0 && entry >= NMEA_hosted_ports())
                return E_FIELD;
            uint16_t* m = cfg_msg(7, section, 0x3100);
            m[6] = r.words;
            // Ports count from 0 in the command but from 1 in the message, so port 1 is sent as 2.
            if (section == 0)
                m[5] = (uint16_t)(entry + 1);
            return E_OK;
        }
    return E_SECTION;
}

int NMEA_decode_getconfig(uint16_t* out, const char* text) {
    int section, entry = 0;
    if (digits(text, 2, &section) != 0)
        return E_BLOCK;
    // A section alone means entry 0. "00,01*" asks for section 0 of port 1. The NUL test below
    // keeps the entry digits from being read beyond the end of a short text.
    if (text[2] == '*') {
        entry = 0;
    } else if (text[2] == '\0' || digits(text + 3, 2, &entry) != 0) {
        return E_BLOCK;
    }
    return NMEA_getconfig(out, (uint16_t)section, (uint16_t)entry);
}

// Mnemonic handlers: 0 built, 1 refused.
int NMEA_decode_sbas_config(uint16_t* m, const char* arg) {
    uint16_t v;
    if (on_off(arg, &v))
        return 1;
    // Word 5 names the part being written: the high byte is the offset from word 6 and the low
    // byte the number of words. 0x0C01 is one word at 6 + 12 = 18. The other mnemonic handlers
    // follow the same pattern, so this value and the index written must change together.
    m[5] = 0x0C01;
    m[18] = v;
    return 0;
}
int NMEA_decode_antenna_config(uint16_t* m, const char* arg) {
    const char* p = arg;
    uint16_t v = 0;
    if (put_data(&p, "i", &v, 1) != 0)
        return 1;
    m[5] = 0x0701;
    m[13] = v;
    return 0;
}
int NMEA_decode_navmode_config(uint16_t* m, const char* arg) {
    uint16_t v;
    if (starts(arg, "PED"))
        v = 0;
    else if (starts(arg, "VEHICLE"))
        v = 1;
    else
        return 1;
    m[5] = 0x0001;
    m[6] = v;
    return 0;
}
int NMEA_decode_2D_config(uint16_t* m, const char* arg) {
    const char* p = arg;
    uint16_t w[4] = {0, 0, 0, 0};
    if (put_data(&p, "xiii", w, 4) != 0)
        return 1;
    // Four words at offset 1, that is words 7 to 10, matching the four fields parsed above.
    m[5] = 0x0104;
    memcpy(m + 7, w, sizeof w);
    return 0;
}
int NMEA_decode_AEUI_config(uint16_t* m, const char* arg) {
    const char* p = arg;
    uint16_t v = 0;
    if (put_data(&p, "x", &v, 1) != 0)
        return 1;
    m[5] = 0x0801;
    m[14] = v;
    return 0;
}
int NMEA_decode_tracker_duty_cycling_config(uint16_t* m, const char* arg) {
    uint16_t v;
    if (on_off(arg, &v))
        return 1;
    m[5] = 0x0901;
    m[15] = v;
    return 0;
}
int NMEA_decode_rtc_calibration_config(uint16_t* m, const char* arg) {
    uint16_t v;
    if (on_off(arg, &v))
        return 1;
    if (Trace_LogLevel & TRACE_RM)
        QPOS_DbgMsgF("RTC calibration handler");
    m[5] = 0x0001;
    m[6] = v;
    return 0;
}
int NMEA_decode_acq_duty_cycling_config(uint16_t* m, const char* arg) {
    uint16_t v;
    if (on_off(arg, &v))
        return 1;
    m[5] = 0x0A01;
    m[16] = v;
    return 0;
}

int NMEA_decode_ap_config(uint16_t*, uint16_t op, const char* text) {
    static const struct {
        uint16_t section, words;
        const char* types;
    } kSections[] = {
        {0, 42, "xiizlX*14"}, {1, 16, "iiiiiiiii"},        {3, 8, "ii"},          {10, 14, "ix"},
        {11, 22, "ixiiiiiixiiiiixx"}, {13, 26, "iiizffs8iz"}, {16, 8, "iz"},       {17, 14, "ffii"},
        {18, 14, "liiiiii"},  {28, 12, "izlii"},            {29, 8, "ii"},
    };
    int section;
    // Two digits and a comma select a section by number. "2D," fails on its second character and
    // so reaches the mnemonics below.
    if (digits(text, 2, &section) == 0 && text[2] == ',') {
        for (const auto& s : kSections)
            if (s.section == section) {
                uint16_t* m = cfg_msg(s.words, s.section, section == 0 ? (uint16_t)(op + 0x1000) : op);
                const char* p = text + 3;
                // The data starts at word 6, so the room is the message length less 6; section 11
                // has 22 words and its type string fills exactly 16. A longer type string needs a
                // longer message in the table, or the command is refused.
                if (put_data(&p, s.types, m + 6, s.words - 6u) != 0)
                    return E_FIELD;
                if (section == 0) {
                    // The second field of section 0 is the port index, known only after parsing.
                    // It is checked here before word 5 gets it counted from 1.
                    if (m[7] >= NMEA_hosted_ports())
                        return E_FIELD;
                    m[5] = (uint16_t)(m[7] + 1);
                }
                return E_OK;
            }
        return E_SECTION;
    }
    static const struct {
        const char* word;
        uint16_t section, words;
        int (*handler)(uint16_t*, const char*);
    } kMnemonics[] = {
        {"SBAS,", 11, 22, NMEA_decode_sbas_config},
        {"ANT,", 11, 22, NMEA_decode_antenna_config},
        {"NAVMODE,", 11, 22, NMEA_decode_navmode_config},
        {"2D,", 11, 22, NMEA_decode_2D_config},
        {"AEUI,", 11, 22, NMEA_decode_AEUI_config},
        {"TRACKERDC,", 11, 22, NMEA_decode_tracker_duty_cycling_config},
        {"RTCCALIB,", 29, 8, NMEA_decode_rtc_calibration_config},
        {"ACQDC,", 11, 22, NMEA_decode_acq_duty_cycling_config},
    };
    for (const auto& k : kMnemonics)
        if (starts(text, k.word)) {
            // A mnemonic changes single fields, so the operation ends in 3 in place of 1: SET
            // turns 0x2301 into 0x2303. The handler then fills word 5 and the data.
            uint16_t* m = cfg_msg(k.words, k.section, (uint16_t)((op & 0xFF00u) | 3u));
            if (k.handler(m, text + strlen(k.word)) != 0) {
                QBP_InitQbpMsg(out_msg(), NMEA_W_CMDOUT, 0, 0);
                return E_BLOCK;
            }
            return E_OK;
        }
    return E_BLOCK;
}

int NMEA_decode_assist_time(uint16_t*, const char* text) {
    uint16_t* m = QBP_InitQbpMsg(out_msg(), 10, QBPMSG_DATA_TIME_ASSIST, NMEA_BUS_PORT);
    const char* p = text;
    if (put_data(&p, "zli", m + 3, 7) == 0) {
        // Word 3, skipped by the leading 'z', tells the receiver which form follows: 0 for a
        // 32-bit and a 16-bit number, 1 for a time of day and a date.
        m[3] = 0;
        return E_OK;
    }
    // The first attempt may have stored part of its fields before failing, so the message is
    // started again for the second form.
    m = QBP_InitQbpMsg(out_msg(), 10, QBPMSG_DATA_TIME_ASSIST, NMEA_BUS_PORT);
    p = text;
    if (put_data(&p, "zte", m + 3, 7) == 0) {
        m[3] = 1;
        // The date fills words 7 to 9 with the year last; 24 becomes 2024.
        m[9] = (uint16_t)(m[9] + 2000);
        return E_OK;
    }
    return E_ASSIST;
}

int NMEA_decode_forceLgf(uint16_t*, const char* text) {
    uint16_t* m = cfg_msg(22, 7, 0x2201);
    const char* p = text;
    // The types take 9 + 3 + 1 + 1 + 2 = 16 words, exactly what the 22-word message has left from
    // word 6.
    return put_data(&p, "fffZizl", m + 6, 16) == 0 ? E_OK : E_FIELD;
}

int NMEA_decode_interval_navigation(uint16_t*, const char* text) {
    uint16_t* m = cfg_msg(12, 28, 0x2001);
    const char* p = text;
    // The skipped word places the 32-bit value at words 8 and 9, with the last two numbers in
    // words 10 and 11.
    return put_data(&p, "izlii", m + 6, 6) == 0 ? E_OK : E_FIELD;
}

// 1 when an answer is expected; *err gets the error code.
int NMEA_decode_esp(uint16_t*, const char* text, int* err) {
    *err = E_OK;
    if (starts(text, "SEED,ON*") || starts(text, "SEED,OFF*")) {
        uint16_t* m = QBP_InitQbpMsg(out_msg(), 6, QBPMSG_DATA_ESP_CMD, NMEA_BUS_PORT);
        m[3] = starts(text, "SEED,ON*") ? 1 : 0;
        return 0;
    }
    if (starts(text, "STATUS*")) {
        QBP_InitQbpMsg(out_msg(), 4, QBPMSG_ESP_STATUS_QUERY, NMEA_BUS_PORT);
        return 1;
    }
    *err = E_FIELD;
    return 0;
}

int NMEA_decode_pvt(uint16_t* out, const char* text) {
    if (starts(text, "GETSTATUS"))
        return NMEA_getconfig(out, 10, 0);
    // The rest of the text goes on to control, so "ON,COLD*" carries a restart mask just as STOP
    // does.
    if (starts(text, "ON"))
        return control(10, text + 2, 0);
    if (starts(text, "OFF"))
        return control(11, text + 3, 0);
    return E_FIELD;
}

// Decodes one stored command into at most one bus message. The request record is kept until its
// answer: an error line, an immediate echo, or the engine's reply, matched later by tag, section
// and kind. These must be in the record before the message is sent.
void NMEA_decode(const QbpMsg* msg) {
    NMEA_SUBS_DATA* d = &NMEASubsData;
    // Without a free record the command is dropped here, with no error line, since answers are
    // ordered through the records.
    NMEA_REQUEST* req = NMEA_store_request(msg);
    if (!req)
        return;
    // A fresh ring buffer for each command, because the bus may still hold the messages of earlier
    // commands from the same burst.
    g_out = NMEA_next_cmd_out();
    uint16_t* out = out_msg();
    // Id 0 marks an output with nothing to send; it stays that way unless a handler builds a
    // message, and is tested before sending.
    QBP_InitQbpMsg(out, NMEA_W_CMDOUT, 0, 0);
    out[QBP_W_PLEN] = 0;
    uint16_t tag = nmea_tag(req->msg);
    char text[NMEA_MAX_SENTENCE + 1];
    qbp_copy_text(text, sizeof text, req->msg, QBP_W_PAYLOAD, NMEA_MAX_SENTENCE + 1);

    int err = E_OK;
    int answer = 0;  // the engine answers (the echo comes then)
    int cmd = 0;
    const char* begin = NMEA_get_begin_pos(text, NMEA_MAX_SENTENCE);
    if (!begin || !NMEA_check_crc(begin)) {
        err = E_FRAME;
    } else if (!starts(begin, cmd_list[0])) {
        // Sentences with a good checksum but another header are offered to the user decoder; a
        // result of 0 means it took the sentence, and the record is then closed without an answer.
        if (USER_protocol_decoder(NMEA_PROTOCOL_KEY, req->msg) == 0) {
            NMEA_answer_request(req, 0);  // taken by the user decoder: no answer
            return;
        }
        err = E_USER;
    } else {
        const char* arg = begin + strlen(cmd_list[0]);
        for (int i = 1; i <= kCommands; ++i)
            if (starts(arg, cmd_list[i])) {
                cmd = i;
                break;
            }
        // CORR is in the command table, yet it is handed to the user decoder just like an unknown
        // word, and gives E_COMMAND when that declines.
        if (cmd == 0 || cmd == CMD_CORR) {
            if (USER_protocol_decoder(NMEA_PROTOCOL_KEY, req->msg) == 0) {
                NMEA_answer_request(req, 0);
                return;
            }
            err = E_COMMAND;
        } else {
            const char* p = arg + strlen(cmd_list[cmd]);
            switch (cmd) {
            case CMD_ASSIST:
                err = NMEA_decode_assist_time(out, p);
                break;
            case CMD_RECLAIM:
                QBP_InitQbpMsg(out, 4, QBPMSG_INFO_RECLAIM, NMEA_BUS_PORT);
                break;
            case CMD_STORELGF:
                QBP_InitQbpMsg(out, 4, QBPMSG_STORE_LGF, NMEA_BUS_PORT);
                break;
            case CMD_GETLGF:
                err = NMEA_getconfig(out, 8, 0);
                answer = 1;
                break;
            case CMD_START:
                err = NMEA_decode_start(out, p);
                answer = 1;
                break;
            case CMD_STOP:
                err = NMEA_decode_stop(out, p);
                answer = 1;
                break;
            case CMD_SLEEP:
                err = NMEA_decode_sleep(out, p);
                answer = 1;
                break;
            case CMD_WAKEUP:
                QBP_InitQbpMsg(out, 4, QBPMSG_INFO_WAKEUP, NMEA_BUS_PORT);
                break;
            case CMD_SET:
                err = NMEA_decode_ap_config(out, 0x2301, p);
                // The flag is set even when the decoder returned an error; the error path below
                // finishes the request in that case.
                req->state |= NMEA_REQ_SET;
                answer = 1;
                break;
            case CMD_CONFIG:
                err = NMEA_decode_ap_config(out, 0x2101, p);
                req->state |= NMEA_REQ_CONFIG;
                answer = 1;
                break;
            case CMD_GETCONFIG:
                err = NMEA_decode_getconfig(out, p);
                answer = 1;
                break;
            case CMD_VERSION:
                err = NMEA_getconfig(out, 9, 0);
                answer = 1;
                break;
            case CMD_LGF:
                err = NMEA_decode_forceLgf(out, p);
                break;
            case CMD_ESP:
                answer = NMEA_decode_esp(out, p, &err);
                break;
            case CMD_PVT:
                err = NMEA_decode_pvt(out, p);
                answer = 1;
                break;
            case CMD_INTNAV:
                err = NMEA_decode_interval_navigation(out, p);
                break;
            case CMD_TDC:
                // Each TDC command flips the output, so the same sentence turns it on and off. No
                // bus message is built and the command is simply echoed.
                d->flags ^= NMEA_F_TDC;
                {
                    static const uint16_t kDebugData[] = {QBPMSG_DEBUG_DATA, 0};
                    SubscribeSub((d->flags & NMEA_F_TDC) ? QBPMSG_SUBSCRIBE : QBPMSG_UNSUBSCRIBE, kDebugData);
                }
                break;
            default:
                break;
            }
        }
    }

    if (err != E_OK) {
        // The error line is the answer, without echo.
        NMEA_encode_error(out, NMEA_W_CMDOUT, (uint16_t)err);
        nmea_set_tag(out, tag);
        // While the request is set as answering, the error line is added to it and so waits behind
        // the port's earlier commands. The setting must be cleared again, or later answers would
        // be added to this request too.
        NMEA_set_answering(req);
        NMEA_send_answer(out, 1);
        NMEA_set_answering(nullptr);
        NMEA_answer_request(req, 0);
        return;
    }
    if (qbp_id(out) == QBPMSG_DATA_CFG) {
        // The storage answers under the section asked for.
        req->section = out[3];
        // The low three bits of the operation separate reads from writes: 0x3100 gives 0, while
        // 0x2301 gives 1 and 0x2303 gives 3.
        req->kind = (out[4] & 7u) == 0 ? NMEA_REQ_KIND_READ : NMEA_REQ_KIND_WRITE;
        // Reached by VERSION and equally by GETCONFIG,09, since both read section 9.
        if (out[3] == 9 && (out[4] & 7u) == 0)
            d->flags |= NMEA_F_VER_ASKED;
        // For a port configuration write the low byte of the state takes the port number counted
        // from 1, while the flags in the high byte are kept: 0x0500 with port number 2 becomes
        // 0x0702.
        if (out[3] == 0 && (out[4] & 7u) == 1)
            req->state = (uint16_t)(NMEA_REQ_SWITCH | (out[5] & 0xFFu) | (req->state & 0xFF00u));
    } else if (cmd == CMD_ESP && answer) {
        // The status query is answered with the ESP lines (section 23).
        req->section = 23;
        req->kind = NMEA_REQ_KIND_READ;
    }
    // Set only after the error exit above, so a refused START, STOP or SLEEP does not mark the
    // subsystem busy.
    if (cmd == CMD_START || cmd == CMD_STOP || cmd == CMD_SLEEP)
        d->flags |= NMEA_F_BUSY;
    // Commands that get no reply from the engine are answered with their echo now, before their
    // bus message is posted.
    if (!answer)
        NMEA_reply_request(req, tag);
    if (qbp_id(out) == 0)
        return;
    // The tag comes from the stored request and is set last, since the handlers start the message
    // anew; the reply is matched to its request by it.
    nmea_set_tag(out, tag);
    QBP_SendQbpMsg(out);
    // The wake-up message is posted a second time from the same buffer, so out must stay unchanged
    // between the two sends.
    if (cmd == CMD_WAKEUP && err == E_OK) {
        QPOS_Delay(200);
        QBP_SendQbpMsg(out);
    }
}
