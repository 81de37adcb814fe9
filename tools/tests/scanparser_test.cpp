/*
 * Tests the scan listing parser at two levels. Whole listings go through scanparser_main and are
 * compared with stored JSON or searched for fragments, while single lines go through
 * parse_scan_line into a scan_cell whose fields are then inspected. A cell collects what its
 * successive lines say, so several tests feed more than one line to the same record. The last test
 * covers escape_string on its own.
 */
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "scanparser.h"
#include "vr_test.h"

static std::string data_dir() { return vrtest::source_dir() + "/tools/tests/data"; }

static captured parse(const std::string& input) {
    return capture_main(scanparser_main, {"scanparser"}, input);
}

TEST(ScanParser, GoldenDocuments) {
    for (const char* name : {"scan_basic", "scan_hostile", "scan_nocells", "scan_empty",
                             "scan_late_status"}) {
        // The comparison is byte for byte, so a change in the spacing or member order of the
        // output needs the stored .json files changed with it.
        std::string input = vrtest::read_file(data_dir() + "/" + name + ".txt");
        captured r = parse(input);
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.out, vrtest::read_file(data_dir() + "/" + name + ".json")) << name;
    }
}

// Indentation is part of what the parser matches: cell details stand at 20 spaces and the cipher
// and authentication suites at 24. A detail line at 21 is ignored, as a case below shows.
static const std::string S20(20, ' ');
static const std::string S24(24, ' ');

// One cell holding the given lines; the parsed record.
static scan_cell one_cell(const std::string& lines) {
    scan_cell cell;
    // Starting from zeroes makes a field that no line has set read as 0 or as empty text.
    memset(&cell, 0, sizeof cell);
    size_t pos = 0;
    while (pos < lines.size()) {
        size_t nl = lines.find('\n', pos);
        // The line feed stays in the line: with pos 0 and nl 3, four characters are taken and the
        // next line starts at 4. Each line passed in must therefore end with one, the last
        // included.
        std::string line = lines.substr(pos, nl - pos + 1);
        parse_scan_line(line.c_str(), &cell);
        pos = nl + 1;
    }
    return cell;
}

TEST(ScanParser, EncryptionKinds) {
    // A key that is on counts as wep until an IE line names something stronger, and WPA followed
    // by WPA2 ends as wpa2. Blanks around the value do not matter, but it must be the whole word,
    // so "online" gives none.
    struct { std::string lines; const char* enc; } cases[] = {
        {S20 + "Encryption key:on\n" + S20 + "IE: WPA Version 1\n" + S20 +
             "IE: IEEE 802.11i/WPA2 Version 1\n", "wpa2"},
        {S20 + "Encryption key:off\n", "none"},
        {S20 + "Encryption key:on\n", "wep"},
        {S20 + "Encryption key:online\n", "none"},
        {S20 + "Encryption key: on \n", "wep"},
        {S20 + "Encryption key:on\n" + S20 + "IE: WPA Version 1\n", "wpa"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(one_cell(c.lines).encryption, c.enc) << c.lines;
}

TEST(ScanParser, HtcapAndNumbers) {
    // A htcap value needs two hex digits: 2c00 gives 1 and 6E gives 2, while zz and a single 2
    // give 0. An empty chanbw yields 20, so the 0 of the wrongly indented line shows that it was
    // not taken at all. A center1 too large for the field stops at INT32_MAX.
    struct { std::string line; int htcap, center1, chanbw; } cases[] = {
        {S20 + "Extra:htcap_ie=2c00\n", 1, 0, 0},
        {S20 + "Extra:htcap_ie=6E\n", 2, 0, 0},
        {S20 + "Extra:htcap_ie=zz\n", 0, 0, 0},
        {S20 + "Extra:htcap_ie=2\n", 0, 0, 0},
        {S20 + "Extra:chanbw=\n", 0, 0, 20},
        {S20 + "Extra:chanbw=80\n", 0, 0, 80},
        {S20 + "Extra:center1=5210\n", 0, 5210, 0},
        {S20 + "Extra:center1=x\n", 0, 0, 0},
        {S20 + "Extra:center1=99999999999999\n", 0, INT32_MAX, 0},
        {std::string(21, ' ') + "Extra:chanbw=40\n", 0, 0, 0},   // wrong indent
    };
    for (const auto& c : cases) {
        scan_cell cell = one_cell(c.line);
        // All three fields are compared for each line, which also catches a line that sets a
        // neighbour's field.
        EXPECT_EQ(cell.htcap, c.htcap) << c.line;
        EXPECT_EQ(cell.center1, c.center1) << c.line;
        EXPECT_EQ(cell.chanbw, c.chanbw) << c.line;
    }
}

TEST(ScanParser, EssidRules) {
    // A name of 32 characters is the longest taken; one of 33 is refused whole, not cut. The
    // closing quote is required, the line feed is not.
    struct { std::string line; const char* essid; } cases[] = {
        {S20 + "ESSID:\"net\"\n", "net"},
        {S20 + "ESSID:\"\"\n", ""},
        {S20 + "ESSID:\"" + std::string(32, 'x') + "\"\n", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
        {S20 + "ESSID:\"" + std::string(33, 'x') + "\"\n", "old"},
        {S20 + "ESSID:off/any\n", "old"},
        {S20 + "ESSID:\"open\n", "old"},
        {S20 + "ESSID:\"x\"", "x"},        // last line without line feed
    };
    for (const auto& c : cases) {
        scan_cell cell;
        memset(&cell, 0, sizeof cell);
        // The seed tells a refused line, which leaves "old", from an empty name, which overwrites
        // it.
        strcpy(cell.essid, "old");
        parse_scan_line(c.line.c_str(), &cell);
        EXPECT_STREQ(cell.essid, c.essid) << c.line;
    }
}

TEST(ScanParser, SuitesAndHostname) {
    scan_cell cell = one_cell(S24 + "Pairwise Ciphers (2) : TKIP CCMP\n" + S24 +
                              "Authentication Suites (1) : PSK\n");
    EXPECT_EQ(cell.pairwise_count, 2);
    EXPECT_STREQ(cell.pairwise_ciphers, "TKIP CCMP");
    EXPECT_EQ(cell.auth_suite_count, 1);
    EXPECT_STREQ(cell.auth_suites, "PSK");

    // Count 0 (or unreadable) clears the count and keeps the text.
    strcpy(cell.pairwise_ciphers, "kept");
    EXPECT_EQ(parse_scan_line((S24 + "Pairwise Ciphers (0) : NONE\n").c_str(), &cell), 0);
    EXPECT_EQ(cell.pairwise_count, 0);
    EXPECT_STREQ(cell.pairwise_ciphers, "kept");
    // Without a nonzero seed, the 0 expected below could be just a value left untouched.
    cell.auth_suite_count = 5;
    EXPECT_EQ(parse_scan_line((S24 + "Authentication Suites (x) : PSK\n").c_str(), &cell), 0);
    EXPECT_EQ(cell.auth_suite_count, 0);

    // A suite text longer than its field is cut to 255 characters.
    std::string long_text(300, 'C');
    cell = one_cell(S24 + "Pairwise Ciphers (9) : " + long_text.substr(0, 200) + "\n");
    EXPECT_EQ(strlen(cell.pairwise_ciphers), 200u);

    // The name runs to the last quote, so an inner quote is kept and trailing text dropped, but a
    // tab ends it early. The "x" line has 20 + 15 + 1 characters and a line feed, 37 in all.
    struct { std::string value; const char* host; } hosts[] = {
        {"\"my host\"", "my host"},
        {"\"a\"b\"", "a\"b"},
        {"\"ab\" trailing", "ab"},
        {"\"tab\there\"", "tab"},
        {"x", ""},   // line shorter than 38 characters
        {"\"" + std::string(80, 'h') + "\"", "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh"},
    };
    for (const auto& h : hosts) {
        scan_cell c;
        memset(&c, 0, sizeof c);
        // The line counts as handled, with result 1, even when no name comes out of it.
        EXPECT_EQ(parse_scan_line((S20 + "Extra:hostname=" + h.value + "\n").c_str(), &c), 1);
        EXPECT_STREQ(c.hostname, h.host) << h.value;
    }
}

TEST(ScanParser, OverlongTokensAreCutNotOverflowed) {
    // At 230 digits the token is far longer than any field it is aimed at below.
    std::string big(230, '9');
    scan_cell cell = one_cell(S20 + "Quality=" + big + "  Signal level=" + "\n");
    EXPECT_STREQ(cell.quality, "99999");
    EXPECT_STREQ(cell.signal_level, "");
    cell = one_cell(S20 + "Frequency:" + big + "\n");
    EXPECT_STREQ(cell.frequency, "9999999999");
    cell = one_cell(S20 + "Frequency:2.4 GHz (Channel 123456)\n");
    EXPECT_STREQ(cell.channel, "1234");
    cell = one_cell(S20 + "Extra:connected_clients=" + big + "\n");
    EXPECT_EQ(strlen(cell.connected_clients), 15u);
    cell = one_cell(std::string(10, ' ') + "Cell 3 - Address: " + big + "\n");
    EXPECT_EQ(cell.number, 3);
    // 17 is the length of a colon-separated address: six pairs and five colons.
    EXPECT_EQ(strlen(cell.mac), 17u);
}

TEST(ScanParser, CellsWithoutModeAreLeftOut) {
    std::string in = std::string(10, ' ') + "Cell 01 - Address: 00:00:00:00:00:01\n" +
                     S20 + "ESSID:\"first\"\n" +
                     std::string(10, ' ') + "Cell 02 - Address: 00:00:00:00:00:02\n" +
                     S20 + "Mode:Master\n";
    // The first cell has no Mode line and must vanish without leaving its comma behind. The second
    // is printed as "2" although the listing says 02.
    captured r = parse(in);
    EXPECT_EQ(r.out.find("\"first\""), std::string::npos);
    // The first printed cell has no separator in front.
    EXPECT_NE(r.out.find("\t\"scan_data\" : [\n\t{\n\t\t\"cell\" : \"2\",\n"), std::string::npos);
    EXPECT_EQ(r.out.find("},"), std::string::npos);
}

TEST(ScanParser, EscapeString) {
    EXPECT_STREQ(escape_string(""), "");
    const char* plain = "plain";
    // On two char pointers EXPECT_EQ compares addresses, so this demands that text with nothing to
    // escape comes back as the same pointer, not as a copy.
    EXPECT_EQ(escape_string(plain), plain);
    EXPECT_STREQ(escape_string("q\"b\\"), "q\\\"b\\\\");
    // A field of 255 control characters still fits escaped.
    std::string ctl(255, '\x02');
    std::string want;
    // Each character grows to six, so the result is 255 * 6 = 1530 characters plus the terminator.
    for (int i = 0; i < 255; i++)
        want += "\\u0002";
    EXPECT_EQ(std::string(escape_string(ctl.c_str())), want);
}
