/*
 * Reads a site survey listing line by line and writes it as one JSON object. parse_scan_stream
 * drives the work: it offers each line to the handlers in scan_line_handlers, which fill a single
 * scan_cell, and a new Cell line prints the cell gathered so far, if it has a mode, and clears it.
 * A handler recognises its line by exact indentation and leading text, except the scan status one,
 * which searches the whole line. Text fields are cut to their size when stored and escaped only
 * when printed, through one shared buffer.
 */
#include "scanparser.h"

#include <ctype.h>
#include <string.h>

#include "jsonesc.h"
#include "numscan.h"

// Must stay the same text as the prefix parse_cell_line looks for, ten spaces and "Cell ":
// parse_scan_stream splits on this one, while the handler fills the new cell.
#define CELL_PREFIX "          Cell "

// Copies at most n characters of src (stopping at the terminator) into dst
// and terminates it; dst has room for size bytes.
static void copy_cut(char* dst, size_t size, const char* src, size_t n) {
    if (n > size - 1)
        n = size - 1;
    size_t i = 0;
    while (i < n && src[i]) {
        dst[i] = src[i];
        i++;
    }
    dst[i] = '\0';
}
#define COPY_CUT(field, src, n) copy_cut(field, sizeof(field), src, n)

// The text after `spaces` leading spaces and `text`, or null when the line
// does not start that way.
static const char* after_prefix(const char* line, int spaces, const char* text) {
    // A line shorter than the indentation ends the loop at its terminator, which is not a space,
    // so nothing past it is read.
    for (int i = 0; i < spaces; i++)
        if (line[i] != ' ')
            return nullptr;
    size_t n = strlen(text);
    if (strncmp(line + spaces, text, n) != 0)
        return nullptr;
    return line + spaces + n;
}

static size_t line_length(const char* s) { return strcspn(s, "\n"); }

static const char* skip_space(const char* s) {
    while (isspace((unsigned char)*s))
        s++;
    return s;
}

// First word (run of non-space characters) after s into dst; 0 when none.
static int first_word(const char* s, char* dst, size_t size) {
    // White space includes the line feed, so a line with nothing after its prefix yields no word.
    s = skip_space(s);
    size_t n = 0;
    while (s[n] && !isspace((unsigned char)s[n]))
        n++;
    if (n == 0)
        return 0;
    copy_cut(dst, size, s, n);
    return 1;
}

static int parse_cell_line(const char* line, struct scan_cell* cell) {
    const char* p = after_prefix(line, 10, "Cell ");
    if (!p)
        return 0;
    int32_t number;
    if (scan_i32(p, &number) > 0)
        cell->number = number;
    // In "Cell 01 - Address: 00:11:22:33:44:55" the first ": " is the one before the address, as
    // the address's own colons have no space after them; the number read above is 1.
    const char* sep = strstr(line, ": ");
    if (sep) {
        sep += 2;
        COPY_CUT(cell->mac, sep, line_length(sep));
    }
    return 1;
}

static int parse_essid_line(const char* line, struct scan_cell* cell) {
    const char* p = after_prefix(line, 20, "ESSID:");
    if (!p)
        return 0;
    size_t total = strlen(p);
    size_t body = line_length(p);
    // The line feed counts in total but not in body: 35 is 32 characters, two quotes and the line
    // feed, and 3 is an empty name. Only the outer quotes are dropped, so quotes inside the name
    // stay.
    if (total < 3 || total > 35 || body < 2 || p[0] != '"' || p[body - 1] != '"')
        return 0;
    COPY_CUT(cell->essid, p + 1, body - 2);
    return 1;
}

static int parse_mode_line(const char* line, struct scan_cell* cell) {
    const char* p = after_prefix(line, 20, "Mode:");
    if (!p)
        return 0;
    // A cell whose mode stays empty is not printed by parse_scan_stream, so this line decides
    // whether the cell appears at all.
    COPY_CUT(cell->mode, p, line_length(p));
    return 1;
}

static int parse_frequency_line(const char* line, struct scan_cell* cell) {
    const char* p = after_prefix(line, 20, "Frequency:");
    if (!p)
        return 0;
    COPY_CUT(cell->frequency, p, strcspn(p, " \n"));
    const char* ch = strstr(p, "(Channel ");
    if (ch) {
        ch += strlen("(Channel ");
        COPY_CUT(cell->channel, ch, strcspn(ch, ")\n"));
    }
    return 1;
}

static int parse_quality_line(const char* line, struct scan_cell* cell) {
    if (!after_prefix(line, 20, "Quality="))
        return 0;
    // Tokens are read whole (a line holds at most 254 characters) and then
    // cut to their fields.
    char quality[SCAN_LINE_SIZE], signal[SCAN_LINE_SIZE], noise[SCAN_LINE_SIZE];
    // White space in the format matches a run of any length, which is why the indentation is
    // checked first. Values are read left to right, so a missing signal level also leaves the
    // noise level unread.
    int got = sscanf(line,
                     "                    Quality=%254s  Signal level=%254s dBm"
                     "  Noise level=%254s dBm",
                     quality, signal, noise);
    if (got >= 1)
        COPY_CUT(cell->quality, quality, sizeof quality);
    if (got >= 2)
        COPY_CUT(cell->signal_level, signal, sizeof signal);
    if (got >= 3)
        COPY_CUT(cell->noise_level, noise, sizeof noise);
    return 1;
}

static int parse_encryption_line(const char* line, struct scan_cell* cell) {
    const char* p = after_prefix(line, 20, "Encryption key:");
    if (!p)
        return 0;
    char word[4];
    p = skip_space(p);
    size_t n = 0;
    while (p[n] && !isspace((unsigned char)p[n]))
        n++;
    copy_cut(word, sizeof word, p, n);
    // This is provisional: a later WPA or WPA2 line of the same cell overwrites it, so the order
    // of lines in the listing matters. The field holds four characters, just enough for "none" and
    // "wpa2".
    strcpy(cell->encryption, n == 2 && strcmp(word, "on") == 0 ? "wep" : "none");
    return 1;
}

static int parse_wpa1_ie_line(const char* line, struct scan_cell* cell) {
    if (!after_prefix(line, 20, "IE: WPA Version 1"))
        return 0;
    strcpy(cell->encryption, "wpa");
    return 1;
}

static int parse_wpa2_ie_line(const char* line, struct scan_cell* cell) {
    if (!after_prefix(line, 20, "IE: IEEE 802.11i/WPA2"))
        return 0;
    strcpy(cell->encryption, "wpa2");
    return 1;
}

// " (count) : text" after a suite line's name. Returns how many of the two
// values were read.
static int scan_count_and_text(const char* p, int32_t* count, const char** text) {
    // For " (2) : CCMP TKIP" the count is 2 and text points at "CCMP TKIP" inside the line. text
    // is set only when 2 is returned.
    p = skip_space(p);
    if (*p != '(')
        return 0;
    int n = scan_i32(p + 1, count);
    if (n == 0)
        return 0;
    p += 1 + n;
    if (*p != ')')
        return 1;
    p = skip_space(p + 1);
    if (*p != ':')
        return 1;
    p = skip_space(p + 1);
    if (*p == '\0' || *p == '\n')
        return 1;
    *text = p;
    return 2;
}

static int parse_suite_line(const char* p, int32_t* count_field, char* text_field,
                            size_t text_size) {
    int32_t count = 0;
    const char* text = nullptr;
    int got = scan_count_and_text(p, &count, &text);
    // A count that is missing, zero or negative clears the count field and leaves the line
    // unhandled; the text field keeps what it held.
    if (got < 1 || count <= 0) {
        *count_field = 0;
        return 0;
    }
    *count_field = count;
    if (got == 2)
        copy_cut(text_field, text_size, text, line_length(text));
    return 1;
}

static int parse_pairwise_ciphers_line(const char* line, struct scan_cell* cell) {
    const char* p = after_prefix(line, 24, "Pairwise Ciphers");
    if (!p)
        return 0;
    return parse_suite_line(p, &cell->pairwise_count, cell->pairwise_ciphers,
                            sizeof cell->pairwise_ciphers);
}

static int parse_group_cipher_line(const char* line, struct scan_cell* cell) {
    const char* p = after_prefix(line, 24, "Group Cipher :");
    if (p)
        first_word(p, cell->group_cipher, sizeof cell->group_cipher);
    // The result is 0 even after a match, so the line is also offered to the handlers that follow.
    return 0;
}

static int parse_auth_suites_line(const char* line, struct scan_cell* cell) {
    const char* p = after_prefix(line, 24, "Authentication Suites");
    if (!p)
        return 0;
    return parse_suite_line(p, &cell->auth_suite_count, cell->auth_suites,
                            sizeof cell->auth_suites);
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static int parse_htcap_line(const char* line, struct scan_cell* cell) {
    const char* p = after_prefix(line, 20, "Extra:htcap_ie=");
    if (p) {
        int hi = hex_digit(p[0]);
        int lo = hi < 0 ? -1 : hex_digit(p[1]);
        // Only the first byte is used: "ef" has bit 0x2 set and gives 2, "0c" does not and gives
        // 1. Without two hex digits htcap keeps its value, 0 in a fresh cell.
        if (lo >= 0)
            cell->htcap = ((hi << 4 | lo) & 0x2) ? 2 : 1;
    }
    return 0;
}

static int parse_hostname_line(const char* line, struct scan_cell* cell) {
    const char* p = after_prefix(line, 20, "Extra:hostname=");
    if (!p)
        return 0;
    // 20 spaces, the 15 characters of the prefix, two quotes and a line feed make 38; a shorter
    // line is taken but stores no name.
    if (strlen(line) < 38)
        return 1;
    const char* s = p + 1;   // past the opening quote
    size_t n = 0;
    while (n < sizeof cell->hostname - 1 && isprint((unsigned char)s[n])) {
        // A quote ends the name only before white space or the end of the line, so "AP"1" is
        // stored as AP"1. Any unprintable character, the terminator included, ends the loop too.
        if (s[n] == '"' && (s[n + 1] == '\0' || isspace((unsigned char)s[n + 1])))
            break;
        cell->hostname[n] = s[n];
        n++;
    }
    cell->hostname[n] = '\0';
    return 1;
}

static int parse_word_value(const char* line, const char* prefix, char* field,
                            size_t size, const char* fallback) {
    const char* p = after_prefix(line, 20, prefix);
    if (!p)
        return 0;
    // The fallback is for a line present without a value; when the line is missing, the field
    // stays empty.
    if (!first_word(p, field, size))
        copy_cut(field, size, fallback, size - 1);
    return 1;
}

static int parse_zemtor_ie_line(const char* line, struct scan_cell* cell) {
    return parse_word_value(line, "Extra:zemtor_ie=", cell->zemtor_ie,
                            sizeof cell->zemtor_ie, "none");
}

static int parse_zemtor_mode_line(const char* line, struct scan_cell* cell) {
    return parse_word_value(line, "Extra:zemtor_mode=", cell->zemtor_mode,
                            sizeof cell->zemtor_mode, "none");
}

static int parse_ieee_mode_line(const char* line, struct scan_cell* cell) {
    return parse_word_value(line, "Extra:ieee_mode=", cell->ieee_mode,
                            sizeof cell->ieee_mode, "none");
}

static int parse_connected_clients_line(const char* line, struct scan_cell* cell) {
    return parse_word_value(line, "Extra:connected_clients=", cell->connected_clients,
                            sizeof cell->connected_clients, "0");
}

static int parse_max_clients_line(const char* line, struct scan_cell* cell) {
    return parse_word_value(line, "Extra:max_clients=", cell->max_clients,
                            sizeof cell->max_clients, "0");
}

static int parse_scan_status_line(const char* line, struct scan_cell* cell) {
    // The phrase may stand anywhere in the line. parse_scan_stream prints the status before the
    // first cell, so one found later does not reach the output.
    if (strstr(line, "Scan in progress")) {
        strcpy(cell->scan_status, "scanning");
        return 1;
    }
    if (strstr(line, "Scan completed")) {
        strcpy(cell->scan_status, "completed");
        return 1;
    }
    return 0;
}

static int parse_number_value(const char* line, const char* prefix, int32_t* field,
                              int32_t fallback) {
    const char* p = after_prefix(line, 20, prefix);
    if (!p)
        return 0;
    // scan_i32 leaves the field alone when it reads no number. A cell without such a line gets no
    // fallback: its chanbw is then 0, not 20.
    if (scan_i32(p, field) == 0)
        *field = fallback;
    return 1;
}

static int parse_center1_line(const char* line, struct scan_cell* cell) {
    return parse_number_value(line, "Extra:center1=", &cell->center1, 0);
}

static int parse_chanbw_line(const char* line, struct scan_cell* cell) {
    return parse_number_value(line, "Extra:chanbw=", &cell->chanbw, 20);
}

// Handlers are tried from the top until one returns 1; the null entry ends the loop in
// parse_scan_line, so new handlers go before it.
static const scan_line_handler scan_line_handlers[] = {
    parse_cell_line,
    parse_essid_line,
    parse_mode_line,
    parse_frequency_line,
    parse_quality_line,
    parse_encryption_line,
    parse_wpa1_ie_line,
    parse_wpa2_ie_line,
    parse_pairwise_ciphers_line,
    parse_group_cipher_line,
    parse_auth_suites_line,
    parse_htcap_line,
    parse_hostname_line,
    parse_zemtor_ie_line,
    parse_zemtor_mode_line,
    parse_ieee_mode_line,
    parse_connected_clients_line,
    parse_max_clients_line,
    parse_scan_status_line,
    parse_center1_line,
    parse_chanbw_line,
    nullptr,
};

int parse_scan_line(const char* line, struct scan_cell* cell) {
    for (const scan_line_handler* h = scan_line_handlers; *h; h++)
        if ((*h)(line, cell))
            return 1;
    return 0;
}

// Room for the longest field (255 characters) fully escaped.
static char escape_area[SCAN_LINE_SIZE * 6 + 1];

const char* escape_string(const char* text) {
    if (text[0] == '\0' || json_plain(text))
        return text;
    json_escape(text, escape_area, sizeof escape_area);
    return escape_area;
}

// Each fprintf takes at most one escape_string result, since two would share the same area. The
// comma goes before each cell but the first, so the last one has none after it. Numbers are
// printed as quoted strings except htcap.
void print_scan_cell(FILE* out, const struct scan_cell* cell, int index) {
    if (index != 0)
        fputs(",\n", out);
    fputs("\t{\n", out);
    fprintf(out, "\t\t\"cell\" : \"%d\",\n", (int)cell->number);
    fprintf(out, "\t\t\"mac\" : \"%s\",\n", escape_string(cell->mac));
    fprintf(out, "\t\t\"mode\" : \"%s\",\n", escape_string(cell->mode));
    fprintf(out, "\t\t\"frequency\" : \"%s\",\n", escape_string(cell->frequency));
    fprintf(out, "\t\t\"channel\" : \"%s\",\n", escape_string(cell->channel));
    fprintf(out, "\t\t\"center1\" : \"%d\",\n", (int)cell->center1);
    fprintf(out, "\t\t\"chanbw\" : \"%d\",\n", (int)cell->chanbw);
    fprintf(out, "\t\t\"quality\" : \"%s\",\n", escape_string(cell->quality));
    fprintf(out, "\t\t\"signal_level\" : \"%s\",\n", escape_string(cell->signal_level));
    fprintf(out, "\t\t\"noise_level\" : \"%s\",\n", escape_string(cell->noise_level));
    fprintf(out, "\t\t\"encryption\" : \"%s\",\n", escape_string(cell->encryption));
    fprintf(out, "\t\t\"essid\" : \"%s\",\n",
            strcmp(cell->mode, "Ad-Hoc") == 0 ? "" : escape_string(cell->essid));
    fprintf(out, "\t\t\"pairwise_ciphers\" : \"%s\",\n",
            escape_string(cell->pairwise_ciphers));
    fprintf(out, "\t\t\"group_cipher\" : \"%s\",\n", escape_string(cell->group_cipher));
    fprintf(out, "\t\t\"auth_suites\" : \"%s\",\n", escape_string(cell->auth_suites));
    fprintf(out, "\t\t\"htcap\" : %d,\n", (int)cell->htcap);
    fprintf(out, "\t\t\"zemtor_ie\" : \"%s\",\n", escape_string(cell->zemtor_ie));
    fprintf(out, "\t\t\"zemtor_mode\" : \"%s\",\n", escape_string(cell->zemtor_mode));
    fprintf(out, "\t\t\"connected_clients\" : \"%s\",\n",
            escape_string(cell->connected_clients));
    fprintf(out, "\t\t\"max_clients\" : \"%s\",\n", escape_string(cell->max_clients));
    fprintf(out, "\t\t\"ieee_mode\" : \"%s\",\n", escape_string(cell->ieee_mode));
    fprintf(out, "\t\t\"hostname\" : \"%s\"\n", escape_string(cell->hostname));
    fputs("\t}", out);
}

static int is_cell_line(const char* line) {
    return strncmp(line, CELL_PREFIX, strlen(CELL_PREFIX)) == 0;
}

int parse_scan_stream(FILE* in, FILE* out) {
    static struct scan_cell cell;
    char line[SCAN_LINE_SIZE];
    int index = 0;

    memset(&cell, 0, sizeof cell);
    fputs("{\n", out);

    // A line over 254 characters arrives in pieces, each handled as a line of its own.
    int more = fgets(line, sizeof line, in) != nullptr;
    // Lines before the first cell are parsed too, because the scan status has to be known before
    // the list is opened.
    while (more && !is_cell_line(line)) {
        parse_scan_line(line, &cell);
        more = fgets(line, sizeof line, in) != nullptr;
    }

    fprintf(out, "\t\"scan_status\" : \"%s\",\n",
            cell.scan_status[0] ? cell.scan_status : " ");
    fputs("\t\"scan_data\" : [\n", out);

    while (more) {
        // The mode doubles as the sign that a cell was gathered: before the first Cell line it is
        // normally still empty, so nothing is printed. index counts printed cells, so a skipped
        // one leaves no stray comma.
        if (is_cell_line(line)) {
            if (cell.mode[0])
                print_scan_cell(out, &cell, index++);
            memset(&cell, 0, sizeof cell);
        }
        parse_scan_line(line, &cell);
        more = fgets(line, sizeof line, in) != nullptr;
    }
    // No Cell line follows the last cell, so it is printed here.
    if (cell.mode[0])
        print_scan_cell(out, &cell, index++);

    fputs("\n]\n}\n", out);
    fflush(out);
    return 0;
}

int parse_scan_output(void) { return parse_scan_stream(stdin, stdout); }

int scanparser_main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    parse_scan_output();
    return 0;
}
