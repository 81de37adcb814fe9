#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "fixture_root.h"
#include "lumatra.h"
#include "rootpath.h"
#include "vr_hang_guard.h"
#include "vr_file_kinds.h"
#include "vr_test.h"

static std::string data_dir() { return vrtest::source_dir() + "/tools/tests/data"; }

static captured run_page(const std::string& root) {
    return capture_run([&]() {
        vorn_root_set(root.c_str());
        char name[] = "lumatra.cgi";
        char* argv[] = {name, nullptr};
        return lumatra_cgi(1, argv);
    });
}

TEST(Lumatra, GoldenPages) {
    struct { const char* root; const char* golden; } cases[] = {
        {"lumatra_full", "lumatra_full.json"},
        {"lumatra_disabled", "lumatra_disabled.json"},
        {"no_such_root", "lumatra_disabled.json"},   // no enable sysctl at all
    };
    for (const auto& c : cases) {
        std::string root = data_dir() + "/" + c.root;
        std::unique_ptr<FixtureRoot> fixture;
        if (c.root != std::string("no_such_root")) {
            fixture.reset(new FixtureRoot(c.root));
            root = fixture->path();
        }
        captured r = run_page(root);
        EXPECT_EQ(r.status, 0) << c.root;
        EXPECT_EQ(r.out, vrtest::read_file(data_dir() + "/" + c.golden)) << c.root;
    }
}

TEST(Lumatra, EnabledWithoutFilesPrintsSixteenZeroSlots) {
    vrtest::TempDir root;
    vrtest::run("mkdir -p '" + root.path() + "/proc/sys/dev/vorn_spectral'");
    vrtest::write_file(root.file("proc/sys/dev/vorn_spectral/enable"), "7\n");
    captured r = run_page(root.path());
    EXPECT_NE(r.out.find("\t\"enabled\": 7,\n"), std::string::npos);
    EXPECT_NE(r.out.find("\t\t    \"9\" : { \"is_active\" : 0, \"begin_mhz\" :    0, "
                         "\"end_mhz\" :    0, \"connection_fd\" :  0 },\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("\t\t   \"16\" : { \"is_active\" : 0, \"begin_mhz\" :    0, "
                         "\"end_mhz\" :    0, \"connection_fd\" :  0 }\n\t\t}\n\t}\n }\n}\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("\"debug_level_label\": \"\","), std::string::npos);
}

TEST(Lumatra, HostileLabelsAreEscaped) {
    FixtureRoot root("lumatra_hostile");
    captured r = run_page(root.path());
    EXPECT_NE(r.out.find("\"debug_level_label\": \"a\\\"b\\\\c\\t\\u0001\\u00ff\",\n"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"radio_interface\": \"\\\",\\\"x\\\":\\\"\",\n"), std::string::npos);
    EXPECT_NE(r.out.find("\"vap_interface\": \"\\\\\\\\\\\\\\\\\\\\\\\\\\\\\",\n"),
              std::string::npos);
}

TEST(Lumatra, OneValueReaders) {
    vrtest::TempDir root;
    vorn_root_set(root.path().c_str());
    struct { const char* text; int rc; int32_t value; } ints[] = {
        {"42\n", 0, 42}, {"  -17 apples\n", 0, -17}, {"x1\n", -1, 99}, {"", -1, 99},
        {"\n5\n", -1, 99},   // the value must be on the first line
        {"99999999999\n", 0, INT32_MAX}, {"-99999999999\n", 0, INT32_MIN},
    };
    for (const auto& c : ints) {
        vrtest::write_file(root.file("v"), c.text);
        int32_t v = 99;
        EXPECT_EQ(read_int_file("/v", &v), c.rc) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    int32_t v = 99;
    EXPECT_EQ(read_int_file("/missing", &v), -1);
    EXPECT_EQ(v, 99);

    struct { const char* text; int rc; uint32_t value; } ulongs[] = {
        {"4294967295\n", 0, 0xFFFFFFFFu}, {"4294967296\n", 0, 0xFFFFFFFFu},
        {"-2\n", 0, 0xFFFFFFFEu}, {"12ms\n", 0, 12}, {"ms\n", -1, 7},
    };
    for (const auto& c : ulongs) {
        vrtest::write_file(root.file("u"), c.text);
        uint32_t u = 7;
        EXPECT_EQ(read_ulong_file("/u", &u), c.rc) << c.text;
        EXPECT_EQ(u, c.value) << c.text;
    }

    struct { const char* text; int rc; const char* value; } labels[] = {
        {"abcdefghijklmno\n", 15, "abcdefghijklmno"},
        {"abcdefghijklmno", 15, "abcdefghijklmno"},
        {"abcdefghijklmnop\n", -1, "old"},
        {"abcdefghijklmnop", -1, "old"},
        {"\n", -1, "old"},
        {"wifi0\nwifi1\n", 5, "wifi0"},
        {"with space\n", 10, "with space"},
    };
    for (const auto& c : labels) {
        vrtest::write_file(root.file("l"), c.text);
        char label[LUMATRA_LABEL] = "old";
        EXPECT_EQ(read_label_file("/l", label), c.rc) << c.text;
        EXPECT_STREQ(label, c.value) << c.text;
    }
    vorn_root_set(nullptr);
}

TEST(Lumatra, DocumentIsNeverCut) {
    // The longest labels fully escaped still fit the 8000-byte buffer.
    static lumatra_status st;
    memset(&st, 0, sizeof st);
    st.enabled = INT32_MIN;
    memset(st.vap, '\x01', 15);
    memset(st.radio, '\x01', 15);
    memset(st.debug_level_label, '\x01', 15);
    for (auto& c : st.connections) {
        c.connection_fd = INT32_MIN;
        c.begin_mhz = c.end_mhz = 0xFFFFFFFFu;
        c.is_active = INT32_MIN;
    }
    std::string text = format_lumatra_json(&st);
    EXPECT_LT(text.size(), (size_t)LUMATRA_JSON_SIZE);
    EXPECT_EQ(text.substr(text.size() - 9), "\t\t}\n\t}\n }");
}

// One-value files that are not regular files: every reader answers -1 at
// once (a named pipe without a writer would block it for good) and leaves
// the value alone, also when a writer has put a value in the pipe.
TEST(Lumatra, OneValueFilesAreRegularFilesOnly) {
    vrtest::TempDir root;
    vorn_root_set(root.path().c_str());
    const bool node = mknod(root.file("null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    ASSERT_EQ(mkdir(root.file("folder").c_str(), 0700), 0);
    std::function<int(const char*)> readers[] = {
        [](const char* p) { int32_t v = 99; int rc = read_int_file(p, &v); return v == 99 ? rc : -9; },
        [](const char* p) { uint32_t v = 99; int rc = read_ulong_file(p, &v); return v == 99 ? rc : -9; },
        [](const char* p) {
            char l[LUMATRA_LABEL] = "old";
            int rc = read_label_file(p, l);
            return strcmp(l, "old") == 0 ? rc : -9;
        },
    };
    int k = 0;
    for (const auto& reader : readers) {
        SCOPED_TRACE(k++);
        const std::string fifo = "fifo" + std::to_string(k), fed = "fed" + std::to_string(k);
        ASSERT_EQ(mkfifo(root.file(fifo).c_str(), 0600), 0);
        ASSERT_EQ(mkfifo(root.file(fed).c_str(), 0600), 0);
        int writer = open(root.file(fed).c_str(), O_RDWR | O_CLOEXEC);   // never blocks
        ASSERT_GE(writer, 0);
        ASSERT_EQ(write(writer, "42\n", 3), 3);
        // Each read in a child with a bound of its own: one that waits is
        // failed as hung, naming its path, and the test goes on.
        std::vector<std::string> paths = {"/" + fifo, "/" + fed, "/folder"};
        if (node) paths.push_back("/null");
        for (const std::string& path : paths) {
            vrtest::Bounded b = vrtest::run_bounded([&] {
                int rc = reader(path.c_str());
                return rc == -1 ? 0 : rc == -9 ? 9 : 1;
            });
            EXPECT_TRUE(b.ended) << root.file(path.substr(1)) << ": the read waited";
            EXPECT_EQ(b.status, 0) << root.file(path.substr(1)) << " (9: the value changed)";
        }
        close(writer);
    }

    // the enable switch a named pipe: the short page, at once
    ASSERT_EQ(vrtest::run("mkdir -p '" + root.path() + "/proc/sys/dev/vorn_spectral'"), 0);
    ASSERT_EQ(mkfifo(root.file("proc/sys/dev/vorn_spectral/enable").c_str(), 0600), 0);
    captured r = run_page(root.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\n \"lumatra\": { \"enabled\": 0 }\n}\n");
    vorn_root_set(nullptr);
}

// Every fixed path the page reads, with a value that reads as itself.
static std::vector<std::pair<std::string, std::string>> page_files() {
    std::vector<std::pair<std::string, std::string>> files = {
        {"/proc/sys/dev/vorn_spectral/enable", "1\n"}};
    const char* settings[] = {
        "sample_retries", "sample_timeout_ms", "tcp_port", "tcp_listen_socket_fd",
        "num_client_threads", "short_report", "pid", "period", "fft_period", "count",
        "vap", "radio", "frame_at_once", "debug_level_label", "debug_level", "maximum_power",
        "minimum_power", "nf_check_limit", "nf_check_delay_us", "sweeps_per_long_nf_cal"};
    for (const char* name : settings)
        files.push_back({std::string("/tmp/lumatra/settings/") + name, "7\n"});
    for (const char* name : {"seconds_to_exit", "seconds_idle", "reconnection_timeout_seconds",
                             "connection_timeout_seconds"})
        files.push_back({std::string("/tmp/lumatra/watchdog/") + name, "7\n"});
    for (const char* name : {"active", "total", "maximum"})
        files.push_back({std::string("/tmp/lumatra/connections/") + name, "7\n"});
    for (int i = 1; i <= LUMATRA_SLOTS; i++)
        for (const char* name : {"begin_mhz", "end_mhz", "is_active", "socket_fd"})
            files.push_back({"/tmp/lumatra/connections/" + std::to_string(i) + "/" + name, "7\n"});
    return files;
}

// The status record as read below root, in a child process within the
// hang guard's 5 s; "hung" when it did not return.
static std::string record_read(const std::string& root) {
    vrtest::Bounded b = vrtest::run_bounded([&]() {
        static lumatra_status st;
        vorn_root_set(root.c_str());
        read_lumatra_settings(&st);
        fwrite(&st, sizeof st, 1, stdout);
        return 0;
    });
    return b.ended && b.status == 0 ? b.out : "hung";
}

// At each fixed path of the page a named pipe (with and without a peer), a
// folder or a device reads at once as a missing file (its member
// 0 or empty), and the pipe's text is left unread; each path is one the page
// reads (missing, the record differs).
TEST(Lumatra, EveryFixedPathTakesOnlyARegularFile) {
    vrtest::TempDir root;
    const auto files = page_files();
    std::string dirs = "mkdir -p";
    for (const auto& f : files)
        dirs += " \"$(dirname '" + root.path() + f.first + "')\"";
    ASSERT_EQ(vrtest::run(dirs), 0);
    for (const auto& f : files)
        vrtest::write_file(root.path() + f.first, f.second);
    const std::string full = record_read(root.path());
    ASSERT_NE(full, "hung");
    for (const auto& f : files) {
        SCOPED_TRACE(f.first);
        const std::string at = root.path() + f.first;
        ASSERT_EQ(unlink(at.c_str()), 0);
        const std::string missing = record_read(root.path());
        EXPECT_NE(missing, full) << "not read";
        for (vrtest::SpecialKind k : {vrtest::LonePipe, vrtest::FedPipe, vrtest::Folder,
                                      vrtest::NullDevice}) {
            vrtest::Special p = vrtest::plant_special(at, k, f.second);
            if (!p.made)
                continue;
            const std::string got = record_read(root.path());
            // A read that waits on this path ends the test here, naming it
            // (each further path would wait out its own bound too).
            if (got == "hung") {
                if (p.peer >= 0)
                    close(p.peer);
                FAIL() << f.first << ": the read of " << vrtest::special_name(k)
                       << " did not return within 5 s";
            }
            EXPECT_EQ(got, missing) << vrtest::special_name(k);
            if (p.peer >= 0) {
                EXPECT_EQ(vrtest::left_in_pipe(p), f.second) << "the pipe's text left unread";
            }
            ASSERT_EQ(remove(at.c_str()), 0);
        }
        vrtest::write_file(at, f.second);
    }
    vorn_root_set(nullptr);
}

// A root longer than the prefix takes: refused, and no path is given at
// all (never the device's own).
TEST(Lumatra, RootThatDoesNotFitGivesNoPath) {
    char buf[2048];
    for (size_t len : {511u, 512u, 1500u}) {
        std::string root(len, 'r');
        root[0] = '/';
        EXPECT_EQ(vorn_root_set(root.c_str()), len <= 511 ? 0 : -1) << len;
        EXPECT_EQ(vorn_root_init(), len <= 511 ? 0 : -1) << len;
        const char* p = vorn_root_path("/proc/sys/dev/vorn_spectral/enable", buf, sizeof buf);
        if (len <= 511) {
            EXPECT_EQ(std::string(p ? p : ""), root + "/proc/sys/dev/vorn_spectral/enable");
        } else {
            EXPECT_EQ(p, nullptr) << len;
        }
    }
    int32_t v = 99;
    EXPECT_EQ(read_int_file("/proc/sys/dev/vorn_spectral/enable", &v), -1);
    EXPECT_EQ(vorn_root_set(nullptr), 0);
    EXPECT_EQ(vorn_root_set(""), 0);
}
