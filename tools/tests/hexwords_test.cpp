#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "hexwords.h"
#include "vr_test.h"

struct hexrun {
    int status;
    std::string out;    // standard output
    std::string text;   // the text file
};

static hexrun run_hex(const std::string& dump, const std::string& start) {
    vrtest::TempDir dir;
    vrtest::write_file(dir.file("dump"), dump);
    captured r = capture_main(hexwords_main, {"hexwords", dir.file("dump"), dir.file("out.txt"),
                                              start});
    return {r.status, r.out, vrtest::read_file(dir.file("out.txt"))};
}

TEST(HexWords, Words) {
    std::string eight = "\x01\x02\x03\x04\x05\x06\x07\x08";
    struct { std::string dump, start, text; } cases[] = {
        {eight, "0x1000", "0x00001000:0x04030201\n0x00001004:0x08070605\n"},
        {eight, "4096", "0x00001000:0x04030201\n0x00001004:0x08070605\n"},
        {eight, "010000", "0x00001000:0x04030201\n0x00001004:0x08070605\n"},
        {eight.substr(0, 6), "0x1000", "0x00001000:0x04030201\n"},
        {"", "0", ""},
        {"\xff\xfe\xfd", "0", ""},
        {eight, "0xFFFFFFFC", "0xFFFFFFFC:0x04030201\n0x00000000:0x08070605\n"},
        {eight, "0xfffffffe", "0xFFFFFFFE:0x04030201\n0x00000002:0x08070605\n"},
        {"\xef\xbe\xad\xde", "0xabc", "0x00000ABC:0xDEADBEEF\n"},
    };
    for (const auto& c : cases) {
        hexrun r = run_hex(c.dump, c.start);
        EXPECT_EQ(r.status, 0) << c.start;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.text, c.text) << c.start;
    }
}

TEST(HexWords, StartAddressLikeA32BitReader) {
    struct { const char* text; uint32_t value; } cases[] = {
        {"0", 0}, {"4096", 4096}, {"0x1000", 4096}, {"0X1000", 4096}, {"010", 8},
        {"4294967295", 0xFFFFFFFFu}, {"4294967296", 0xFFFFFFFFu},
        {"0x100000000", 0xFFFFFFFFu}, {"99999999999999999999999", 0xFFFFFFFFu},
        {"-4", 0xFFFFFFFCu}, {"-4294967297", 0xFFFFFFFFu}, {"  12", 12},
        {"junk", 0}, {"12junk", 12}, {"", 0}, {"--4", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hexwords_parse_address(c.text), c.value) << c.text;
}

TEST(HexWords, Errors) {
    captured r = capture_main(hexwords_main, {"hexwords", "a", "b"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "usage: hexwords <dump_file> <txt> <start_address>\n");

    vrtest::TempDir dir;
    std::string missing = dir.file("missing");
    r = capture_main(hexwords_main, {"hexwords", missing, dir.file("t"), "0"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Unable to open " + missing + " for read\n");

    vrtest::write_file(dir.file("dump"), "abcd");
    std::string bad_out = dir.file("no/such/dir/out.txt");
    r = capture_main(hexwords_main, {"hexwords", dir.file("dump"), bad_out, "0"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Unable to open " + bad_out + " for write\n");
}
