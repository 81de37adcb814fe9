#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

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

TEST(HexWords, StartAddressInAutomaticBase) {
    struct { const char* text; int ok; uint32_t value; } cases[] = {
        {"0", 1, 0}, {"4096", 1, 4096}, {"0x1000", 1, 4096}, {"0X1000", 1, 4096}, {"010", 1, 8},
        {"0xabcDEF", 1, 0xABCDEF}, {"4294967295", 1, 0xFFFFFFFFu}, {"0xFFFFFFFF", 1, 0xFFFFFFFFu},
        {"037777777777", 1, 0xFFFFFFFFu}, {"0x00000000000000001", 1, 1},
        {"4294967296", 0, 0}, {"0x100000000", 0, 0}, {"040000000000", 0, 0},
        {"99999999999999999999999", 0, 0}, {"-4", 0, 0}, {"+4", 0, 0}, {"  12", 0, 0}, {"12 ", 0, 0},
        {"zz", 0, 0}, {"junk", 0, 0}, {"12junk", 0, 0}, {"", 0, 0}, {"0x", 0, 0}, {"09", 0, 0},
        {"0xg", 0, 0}, {"1e3", 0, 0}, {"abc", 0, 0},
    };
    for (const auto& c : cases) {
        uint32_t v = 12345;
        EXPECT_EQ(hexwords_parse_address(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

// Bad command lines: one line, status 255, and the text file neither made
// nor touched; the dump never written, whatever name the text file has.
TEST(HexWords, BadCommandLinesWriteNothing) {
    vrtest::TempDir dir;
    const std::string dump = dir.file("d.bin"), txt = dir.file("t.txt"), dump_bytes = "\x01\x02\x03\x04" "abcd";
    struct { std::vector<std::string> args; bool txt_exists; const char* named; } cases[] = {
        {{dump, txt, "zz"}, false, "zz"}, {{dump, txt, "zz"}, true, "zz"},
        {{dump, txt, "0x100000000"}, false, "0x100000000"}, {{dump, txt, "-4"}, true, "-4"},
        {{dump, txt, ""}, false, "address"}, {{dump, txt, "12junk"}, true, "12junk"},
        {{dump, dump, "0"}, false, "d.bin"}, {{dump, dir.path() + "/./d.bin", "0"}, false, "d.bin"},
        {{dump, dir.file("hard"), "0"}, false, "hard"}, {{dump, dir.file("soft"), "0"}, false, "soft"},
        {{dir.file("soft"), dump, "0"}, false, "d.bin"}, {{dir.file("missing"), txt, "0"}, false, "missing"},
        {{dump, txt}, false, "usage"},
    };
    for (const auto& c : cases) {
        vrtest::write_file(dump, dump_bytes);
        unlink(txt.c_str());
        unlink(dir.file("hard").c_str());
        unlink(dir.file("soft").c_str());
        ASSERT_EQ(link(dump.c_str(), dir.file("hard").c_str()), 0);
        ASSERT_EQ(symlink(dump.c_str(), dir.file("soft").c_str()), 0);
        if (c.txt_exists)
            vrtest::write_file(txt, "keep");
        std::vector<std::string> argv = c.args;
        argv.insert(argv.begin(), "hexwords");
        vrtest::ChildRun r = vrtest::run_main(hexwords_main, argv);
        const std::string what = c.args[c.args.size() - 1];
        EXPECT_EQ(r.status, 255) << what;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        EXPECT_NE(r.out.find(c.named), std::string::npos) << r.out;
        EXPECT_EQ(vrtest::read_file(dump), dump_bytes) << what;
        EXPECT_EQ(access(txt.c_str(), F_OK) == 0, c.txt_exists) << what;
        if (c.txt_exists) {
            EXPECT_EQ(vrtest::read_file(txt), "keep");
        }
    }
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

// Names and the start address are shown escaped: each message is one whole
// line whatever the argument holds (CR, line feed, escape sequences, 0x9b,
// a backslash; an argument cannot hold a zero byte).
TEST(HexWords, ArgumentsInMessagesAreEscaped) {
    vrtest::TempDir dir;
    const std::string odd = "a\rb\nc\x1b[2J\x1b[31md\\e\x7f\x9b" "1m";
    const std::string shown = "a\\x0db\\x0ac\\x1b[2J\\x1b[31md\\\\e\\x7f\\x9b1m";
    const std::string dump = dir.file(odd);
    vrtest::write_file(dump, "abcd");
    ASSERT_EQ(mkdir(dir.file("d" + odd).c_str(), 0755), 0);
    const std::string folder = dir.file("d" + odd);
    const std::string at = dir.path() + "/";
    const struct {
        std::string dump, txt, start, said;
    } rows[] = {
        {dump, at + "t", "0x1" + odd, "Invalid start address 0x1" + shown +
                                          ": a 32-bit number (decimal, 0x hexadecimal or 0 octal)\n"},
        {at + "missing" + odd, at + "t", "0", "Unable to open " + at + "missing" + shown + " for read\n"},
        {folder, at + "t", "0", "Unable to open " + at + "d" + shown + " for read\n"},
        {dump, folder + "/no/" + odd, "0",
         "Unable to open " + at + "d" + shown + "/no/" + shown + " for write\n"},
        {dump, dump, "0", "Unable to write " + at + shown + ": it is the dump file " + at + shown + "\n"},
    };
    for (const auto& r : rows) {
        captured c = capture_main(hexwords_main, {"hexwords", r.dump, r.txt, r.start});
        EXPECT_EQ(c.status, 255) << r.said;
        EXPECT_EQ(c.out, r.said);
    }
    EXPECT_EQ(vrtest::read_file(dump), "abcd");
}

// Named pipes, pipes, devices and folders as the dump or the text file.
// Every call returns (without a peer the test would hang); only a regular
// text file is cut, and only once the dump has been read.
TEST(HexWords, PipesDevicesAndFolders) {
    vrtest::TempDir dir;
    const std::string dump = dir.file("d.bin"), txt = dir.file("t.txt");
    const std::string lines = "0x00000010:0x04030201\n0x00000014:0x64636261\n";
    ASSERT_EQ(mkfifo(dir.file("fifo_in").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo_out").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo_read").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
    const bool node = mknod(dir.file("null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    int pfd[2];
    ASSERT_EQ(pipe2(pfd, O_NONBLOCK), 0);   // read back without waiting: the child has exited
    // the named pipe's reader, there before hexwords opens it
    int reader = open(dir.file("fifo_read").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    struct {
        const char* what;
        std::string dump, txt;
        const char* out;      // hexwords' line, with %s for the name it gives
        int read_fd;          // where the lines are read back, or -1
        bool names_txt() const { return strstr(out, "write") != nullptr; }
    } cases[] = {
        {"named pipe as the dump, no writer", dir.file("fifo_in"), txt, "Unable to open %s for read\n", -1},
        {"folder as the dump", dir.file("folder"), txt, "Unable to open %s for read\n", -1},
        {"device as the dump", node ? dir.file("null") : "", txt, "Unable to open %s for read\n", -1},
        {"named pipe as the text, no reader", dump, dir.file("fifo_out"), "Unable to open %s for write\n", -1},
        {"named pipe as the text, with a reader", dump, dir.file("fifo_read"), "", reader},
        {"pipe as the text", dump, "/proc/self/fd/" + std::to_string(pfd[1]), "", pfd[0]},
        {"device as the text", dump, node ? dir.file("null") : "", "", -1},
        {"folder as the text", dump, dir.file("folder"), "Unable to open %s for write\n", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.dump.empty() || c.txt.empty()) {
            printf("no device node here: \"%s\" left out\n", c.what);
            continue;
        }
        vrtest::write_file(dump, "\x01\x02\x03\x04" "abcd" "z");
        vrtest::write_file(txt, "keep");
        vrtest::ChildRun r = vrtest::run_main(hexwords_main, {"hexwords", c.dump, c.txt, "16"});
        char want[512];
        snprintf(want, sizeof want, c.out, (c.names_txt() ? c.txt : c.dump).c_str());
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.status, want[0] ? 255 : 0);
        EXPECT_EQ(vrtest::read_file(txt), "keep");   // the text file of the other cases
        struct stat st;
        ASSERT_EQ(stat(c.txt.c_str(), &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode) && c.txt != txt) << "made a regular file";
        if (c.read_fd >= 0) {
            char buf[256];
            ssize_t n = read(c.read_fd, buf, sizeof buf);
            EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), lines);
        }
    }
    close(reader);
    close(pfd[0]);
    close(pfd[1]);

    // a regular text file: cut and written whole once the dump is read
    vrtest::write_file(txt, std::string(200, 'x'));
    vrtest::ChildRun r = vrtest::run_main(hexwords_main, {"hexwords", dump, txt, "16"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(vrtest::read_file(txt), lines);
}

// The lines hexwords gives for bytes, numbered from start.
static std::string words_text(const std::string& bytes, uint32_t start) {
    std::string t;
    char line[32];
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4, start += 4) {
        const unsigned char* b = (const unsigned char*)bytes.data() + i;
        snprintf(line, sizeof line, "0x%08X:0x%08X\n", (unsigned)start,
                 (unsigned)(b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24));
        t += line;
    }
    return t;
}

// A read of the dump that fails, injected after `good` bytes: errno `err`.
static size_t g_good;
static int g_err;
static std::string g_shrink;   // a file cut to 1000 bytes once 65536 are read
static bool g_interrupt;       // every other read interrupted (EINTR)
static ssize_t failing_read(int fd, void* buf, size_t n) {
    static bool interrupted;
    if (g_interrupt && (interrupted = !interrupted)) {
        errno = EINTR;
        return -1;
    }
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (at >= 65536 && !g_shrink.empty()) {
        if (truncate(g_shrink.c_str(), 1000) != 0)
            return -1;
        g_shrink.clear();
    }
    if (g_err && (size_t)at >= g_good) {
        errno = g_err;
        return -1;
    }
    if (g_err && n > g_good - (size_t)at)
        n = g_good - (size_t)at;
    return read(fd, buf, n < 5000 ? n : 5000);   // short reads as well
}

// A dump read piece by piece: a read that fails on the way, or a dump cut
// while it is read, is said with its cause and status 255; the text file
// is not touched when the very first read fails.
TEST(HexWords, ReadFailingMidwayIsSaidWithItsCause) {
    vrtest::TempDir dir;
    const std::string dump = dir.file("d.bin"), txt = dir.file("t.txt");
    std::string bytes(300001, '\0');
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (char)(i * 7 + i / 251);
    struct {
        const char* what;
        size_t good;
        int err;
        bool shrink;
        std::string out, text;   // "keep": the text file as it was
        bool interrupt = false;
    } cases[] = {
        {"first read fails", 0, EIO, false, "Unable to read " + dump + ": Input/output error\n", "keep"},
        {"fails within the first piece", 4097, EIO, false,
         "Unable to read " + dump + ": Input/output error\n", "keep"},
        {"fails in the second piece", 65536 + 10, EIO, false,
         "Unable to read " + dump + ": Input/output error\n", words_text(bytes.substr(0, 65536), 16)},
        {"fails near the end", 300000, ENOMEM, false,
         "Unable to read " + dump + ": Cannot allocate memory\n",
         words_text(bytes.substr(0, 262144), 16)},
        {"interrupted reads are taken again", 0, 0, false, "", words_text(bytes, 16), true},
        {"cut while read", 0, 0, true,
         "Unable to read " + dump + ": it shrank from 300001 to 1000 bytes while it was read\n",
         words_text(bytes.substr(0, 65536), 16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vrtest::write_file(dump, bytes);
        vrtest::write_file(txt, "keep");
        g_good = c.good;
        g_err = c.err;
        g_shrink = c.shrink ? dump : "";
        g_interrupt = c.interrupt;
        hexwords_read = failing_read;
        vrtest::ChildRun r = vrtest::run_main(hexwords_main, {"hexwords", dump, txt, "16"});
        hexwords_read = read;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.out.empty() ? 0 : 255);
        const std::string text = vrtest::read_file(txt);
        EXPECT_EQ(text.size(), c.text.size());
        EXPECT_TRUE(text == c.text);
    }

    // A real read error of the kernel: address 0 of a process is never
    // mapped. The text file is left as it was.
    vrtest::write_file(txt, "keep");
    vrtest::ChildRun r = vrtest::run_main(hexwords_main, {"hexwords", "/proc/self/mem", txt, "0"});
    EXPECT_EQ(r.out, "Unable to read /proc/self/mem: Input/output error\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(vrtest::read_file(txt), "keep");

    // A proc file is regular with size 0: it is still read whole.
    const std::string cmdline = vrtest::read_file("/proc/self/cmdline");
    ASSERT_GT(cmdline.size(), 4u);
    r = vrtest::run_main(hexwords_main, {"hexwords", "/proc/self/cmdline", txt, "0"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(vrtest::read_file(txt), words_text(cmdline, 0));
}
