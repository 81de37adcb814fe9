// The daemon's own side: options, alarm period, sample sender check,
// driver configuration, polling-device client, statistics document,
// backup and the files below /tmp/lumatra.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "rootpath.h"
#include "scand.h"
#include "scand_intern.h"
#include "scan_fixture.h"
#include "scan_qlr.h"
#include "scan_summary.h"
#include "vr_hang_guard.h"
#include "vr_file_kinds.h"
#include "vr_test.h"

namespace {

// The tick arms the sweep alarm; here it must not end the test.
const bool alarm_ignored = signal(SIGALRM, SIG_IGN) != SIG_ERR;

// Run by hand (no VORN_ROOT), a fresh folder stands in: never the device's
// own paths.
const bool root_ready = (spectest::ensure_root(), true);

std::string root() {
    return getenv("VORN_ROOT");
}

int parse(std::vector<std::string> args, int* wait_up = nullptr) {
    std::vector<char*> argv;
    args.insert(args.begin(), "vornspecd");
    for (auto& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int w = 0;
    int r = scand_parse_options((int)args.size(), argv.data(), wait_up ? wait_up : &w);
    return r;
}

TEST(ScandOptions, Table) {
    struct Case {
        std::vector<std::string> args;
        int min_band, max_band, auto_frames;
        uint32_t lt_max, mt_max;
    } cases[] = {
        {{}, 2400, 2485, 20, 3600, 60},
        {{"-m", "50"}, 2400, 2485, 20, 3600, 60},
        {{"-m", "5"}, 2400, 2485, 5, 3600, 60},
        {{"-a", "-b", "5000", "-B", "6000"}, 5100, 5900, 20, 3600, 60},
        {{"-b", "2450", "-B", "2470"}, 2450, 2470, 20, 3600, 60},
        {{"-b", "2450", "-a"}, 5100, 5900, 20, 3600, 60},
        {{"-u", "5", "-n", "3"}, 2400, 2485, 20, 10, 10},
        {{"-u", "0", "-n", "0"}, 2400, 2485, 20, 3600, 60},
        {{"-u", "7200", "-n", "120"}, 2400, 2485, 20, 7200, 120},
    };
    for (auto& c : cases) {
        EXPECT_EQ(parse(c.args), -1);
        EXPECT_EQ(scand_ctx.min_band, c.min_band) << c.args.size();
        EXPECT_EQ(scand_ctx.max_band, c.max_band);
        EXPECT_EQ(scand_ctx.auto_frames_opt, c.auto_frames);
        EXPECT_EQ(scand_ctx.lt_max_s, c.lt_max);
        EXPECT_EQ(scand_ctx.mt_max_s, c.mt_max);
    }
    EXPECT_EQ(parse({"-o", "255", "-f", "0", "-s", "65535", "-c", "65535"}), -1);
    EXPECT_EQ(scand_ctx.power_offset, 255);
    EXPECT_EQ(scand_ctx.skip_frames_opt, 0);
    EXPECT_EQ(scand_ctx.ss_period_opt, 65535);
    EXPECT_EQ(scand_ctx.logging, 65535);
    EXPECT_EQ(parse({"-o", "1"}), -1);
    EXPECT_STREQ(scand_ctx.radio_name, "wifi1");
    EXPECT_STREQ(scand_ctx.vap_name, "lumatra1");
}

TEST(ScandOptions, ExitsAndInterfaceNames) {
    EXPECT_EQ(parse({"-h"}), 0);
    EXPECT_EQ(parse({"-z"}), 1);
    EXPECT_EQ(parse({"-j"}), 1);
    struct {
        const char* name;
        bool ok;
    } names[] = {{"lumatra1", true}, {"ath0.5", true}, {"br-lan_2", true},
                 {"x;touch y", false}, {"$(id)", false}, {"a b", false},
                 {"", false}, {"sixteen_chars_xx", false}, {"`x`", false}};
    // -i names the radio the same way: never cut, never shell text.
    for (auto& n : names) {
        EXPECT_EQ(parse({"-j", n.name}) == -1, n.ok) << n.name;
        if (n.ok) {
            EXPECT_STREQ(scand_ctx.vap_name, n.name);
        }
        EXPECT_EQ(parse({"-i", n.name}) == -1, n.ok) << n.name;
        if (n.ok) {
            EXPECT_STREQ(scand_ctx.radio_name, n.name);
            EXPECT_EQ(set_diag_ifname(&scand_ctx), 1);
            EXPECT_STREQ(scand_ctx.diag.name, n.name);
        }
    }
    // A radio name that does not fit the request with its end is refused.
    snprintf(scand_ctx.radio_name, sizeof scand_ctx.radio_name, "%s", "sixteen_chars_xx");
    EXPECT_EQ(set_diag_ifname(&scand_ctx), -22);
}

// An argument with a zero byte's stand-in, CR, an escape sequence, 0x9b and
// a line feed in each refusal that shows it: one whole line, the argument
// escaped; one too long to show whole says it was cut.
TEST(ScandOptions, RefusedArgumentsAreShownInOneLine) {
    const std::string bad = std::string("a\rb\x1b[2Jc\nd\\e\x9b" "1m");
    const std::string esc = "a\\x0db\\x1b[2Jc\\x0ad\\\\e\\x9b1m";
    const std::string longer(300, 'x');
    const std::string cut = "'" + std::string(255, 'x') + "'... (cut, 300 bytes)";
    struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"-i", bad}, "Invalid interface name '" + esc + "'."},
        {{"-s", bad}, "Invalid value '" + esc + "' for option -s (a number 0 to 65535)."},
        {{"--" + bad}, "Unknown option '--" + esc + "'."},
        {{"-a", bad}, "Unexpected argument '" + esc + "'."},
        {{"-\n"}, "Unknown option '-\\x0a'."},
        {{"-\r"}, "Unknown option '-\\x0d'."},
        {{"-\x1b"}, "Unknown option '-\\x1b'."},
        {{"-\x9b"}, "Unknown option '-\\x9b'."},
        {{"-a\\"}, "Unknown option '-\\\\'."},
        {{"-i", longer}, "Invalid interface name " + cut + "."},
        {{"-s", longer}, "Invalid value " + cut + " for option -s (a number 0 to 65535)."},
        {{"-a", longer}, "Unexpected argument " + cut + "."},
    };
    for (auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "vornspecd");
        vrtest::ChildRun r = vrtest::run_in_child([&]() {
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            int w = 0;
            return scand_parse_options((int)args.size(), argv.data(), &w);
        });
        EXPECT_EQ(r.status, 1) << c.line;
        EXPECT_EQ(r.err, c.line + "\n");
    }
}

// Every file below the test's root, with its size.
std::string tree() {
    std::string out;
    vrtest::run("cd " + root() + " && find . -printf '%p %s\\n' | sort", &out);
    return out;
}

// The daemon's main in a child, as vrtest::run_main, with a time limit as a
// safety net: a child still running after limit_s seconds is killed and
// *killed set.
vrtest::ChildRun run_scand_limited(const std::vector<std::string>& args, int limit_s, bool* killed) {
    vrtest::TempDir dir;
    const std::string in = dir.file("stdin"), out = dir.file("stdout"), err = dir.file("stderr");
    vrtest::write_file(in, "");
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &old);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        if (!freopen(in.c_str(), "r", stdin) || !freopen(out.c_str(), "w", stdout) ||
            !freopen(err.c_str(), "w", stderr))
            _exit(120);
        std::vector<std::string> copy(args);
        std::vector<char*> argv;
        for (auto& a : copy)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int rc = scand_run((int)copy.size(), argv.data());
        fflush(nullptr);
        _exit(rc & 0xFF);
    }
    *killed = false;
    int st = 0;
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += limit_s;
    // SIGCHLD wakes the wait; the limit only ends a child that hangs.
    while (pid > 0 && waitpid(pid, &st, WNOHANG) == 0) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long left = (long long)(end.tv_sec - now.tv_sec) * 1000000000LL + (end.tv_nsec - now.tv_nsec);
        if (left <= 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            *killed = true;
            break;
        }
        struct timespec wait = {(time_t)(left / 1000000000LL), (long)(left % 1000000000LL)};
        sigtimedwait(&chld, nullptr, &wait);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    vrtest::ChildRun r{-1, "", ""};
    if (pid > 0 && !*killed && WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    r.out = vrtest::read_file(out);
    r.err = vrtest::read_file(err);
    return r;
}

// A bad command line ends the daemon at once: status 1, one line on
// standard error naming what was wrong, nothing on standard output, nothing
// made below the root (the daemon would open its sockets and files next).
// A daemon that waits instead is killed after a generous limit and named.
TEST(ScandOptions, BadCommandLinesEndAtOnce) {
    struct {
        std::vector<std::string> args;
        const char* named;
    } cases[] = {
        {{"-u", "abc"}, "-u"}, {{"-n", "-5"}, "-n"}, {{"stray"}, "'stray'"},
        {{"-a", "stray", "-c", "1"}, "'stray'"}, {{"-g", "--", "x"}, "'x'"},
        {{"--help2"}, "'--help2'"}, {{"--verbose"}, "'--verbose'"}, {{"-z"}, "'-z'"},
        {{"-p"}, "'-p'"}, {{"-o"}, "-o"}, {{"-n"}, "-n"}, {{"-b"}, "-b"},
        {{"-o", "256"}, "-o"}, {{"-o", "261"}, "-o"}, {{"-f", "256"}, "-f"}, {{"-m", "300"}, "-m"},
        {{"-s", "65536"}, "-s"}, {{"-c", "65536"}, "-c"}, {{"-b", "99999"}, "-b"},
        {{"-B", "5900.5"}, "-B"}, {{"-u", "12x"}, "-u"}, {{"-u", ""}, "-u"}, {{"-u", "+5"}, "-u"},
        {{"-u", " 5"}, "-u"}, {{"-n", "99999999999999999999"}, "-n"}, {{"-u", "0x10"}, "-u"},
        {{"-i", "a b"}, "'a b'"}, {{"-c", "1", "-s", "-1", "-w"}, "-s"},
        // low bound above the high one, in either band
        {{"-a", "-b", "5250", "-B", "5170"}, "-b 5250 above -B 5170"},
        {{"-b", "2480", "-B", "2410"}, "-b 2480 above -B 2410"},
    };
    ASSERT_EQ(vrtest::run("mkdir -p " + root() + "/tmp"), 0);
    const std::string before = tree();
    for (auto& c : cases) {
        std::vector<std::string> argv = c.args;
        argv.insert(argv.begin(), "vornspecd");
        std::string line;
        for (auto& a : argv)
            line += (line.empty() ? "" : " ") + ("'" + a + "'");
        SCOPED_TRACE(line);
        bool killed = false;
        vrtest::ChildRun r = run_scand_limited(argv, 20, &killed);
        if (killed) {
            ADD_FAILURE() << line << ": still running after 20 s, killed";
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    }
    EXPECT_EQ(tree(), before);
}

// -h, -H and --help: the usage, naming the daemon and every option it takes
// (one line starting with each option letter), status 0.
TEST(ScandOptions, HelpNamesEveryOption) {
    const std::string takes = "abBcfgHhijmnostTuw";
    for (const char* h : {"-h", "-H", "--help"}) {
        vrtest::ChildRun r = vrtest::run_main(scand_run, {"vornspecd", "-a", h});
        EXPECT_EQ(r.status, 0) << h;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind("vornspecd - usage", 0), 0u) << r.out;
        // The options a line describes: before " : ", separated by ", ",
        // each a letter with its argument's name, or "--help".
        std::string described;
        size_t pos = 0;
        while (pos < r.out.size()) {
            size_t end = std::min(r.out.find('\n', pos), r.out.size());
            std::string head = r.out.substr(pos, std::min(r.out.find(" : ", pos), end) - pos);
            for (size_t k = 0; k < head.size(); k = head.find(", ", k) == std::string::npos
                                                          ? head.size() : head.find(", ", k) + 2)
                if (isalpha((unsigned char)head[k]) && (k + 1 == head.size() || head[k + 1] == ' ' || head[k + 1] == ','))
                    described += head[k];
            pos = end + 1;
        }
        for (char o : takes)
            EXPECT_NE(described.find(o), std::string::npos) << "-" << o << " not described:\n" << r.out;
        EXPECT_EQ(described.size(), takes.size()) << described;
        EXPECT_EQ(r.out.find("udp"), std::string::npos);
    }
}

TEST(ScandLoop, AlarmPeriodAndSender) {
    scand_ctx.scan_count = 20;
    scand_ctx.dwell_us = 5000;
    EXPECT_EQ(scand_alarm_period(), 1u);
    scand_ctx.scan_count = 100;
    scand_ctx.dwell_us = 50000;
    EXPECT_EQ(scand_alarm_period(), 6u);
    scand_ctx.scan_count = 0;

    struct sockaddr_nl a;
    memset(&a, 0, sizeof a);
    a.nl_family = AF_NETLINK;
    EXPECT_TRUE(scand_sender_ok(&a, sizeof a));
    a.nl_pid = 4321;  // a local process, not the kernel
    EXPECT_FALSE(scand_sender_ok(&a, sizeof a));
    a.nl_pid = 0;
    EXPECT_FALSE(scand_sender_ok(&a, 4));
    a.nl_family = AF_INET;
    EXPECT_FALSE(scand_sender_ok(&a, sizeof a));
}

TEST(ScandVph, CombineChainRssiIsThePowerSum) {
    // Power sum of two levels in dB: m + round(10 log10(1 + 10^(-d/10))).
    for (int m : {0, 40, 50, 120, 254})
        for (int d = 0; d <= 20 && d <= m; d++) {
            int expect = (m + (int)lround(10 * log10(1 + pow(10, -d / 10.0)))) & 0xFF;
            EXPECT_EQ(combine_chain_rssi((uint8_t)m, (uint8_t)(m - d)), expect) << m << " " << d;
            EXPECT_EQ(combine_chain_rssi((uint8_t)(m - d), (uint8_t)m), expect);
        }
    EXPECT_EQ(combine_chain_rssi(40, 40), 43);
    EXPECT_EQ(combine_chain_rssi(50, 30), 50);
    EXPECT_EQ(combine_chain_rssi(255, 254), 2);
}

// A recording device: answers from a script of results.
struct DevScript {
    std::vector<unsigned long> cmds;
    std::vector<int> results;  // 0, or -errno (or +errno in errno)
    std::vector<int> errnos;
    uint8_t count = 0;
    size_t next = 0;
} dev;

int fake_open(const char*) { return 77; }
int fake_close(int) { return 0; }
int fake_ioctl(int, unsigned long cmd, void* arg) {
    dev.cmds.push_back(cmd);
    size_t i = dev.next++;
    if (cmd == KU_COMM_GET_STALIST) {
        uint8_t* b = (uint8_t*)arg;
        uint8_t cap = b[0];
        b[0] = dev.count;
        if (cap >= dev.count)
            for (int k = 0; k < dev.count; k++)
                memset(b + 1 + 6 * k, 0x10 + k, 6);
    }
    if (i < dev.results.size() && dev.results[i] != 0) {
        errno = dev.errnos[i];
        return dev.results[i];
    }
    return 0;
}

TEST(ScandVph, StationListAndErrorCodes) {
    scand_dev.open = fake_open;
    scand_dev.close = fake_close;
    scand_dev.ioctl = fake_ioctl;
    // one peer: the probe fails with E2BIG and count 1, the second call lists it
    dev = DevScript();
    dev.count = 1;
    dev.results = {-1, 0};
    dev.errnos = {E2BIG, 0};
    uint8_t* list = nullptr;
    ASSERT_EQ(vph_get_sta_list(77, &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], 1);
    EXPECT_EQ(list[1], 0x10);
    EXPECT_EQ(list[6], 0x10);
    free(list);
    // no station: the probe succeeds with count 0
    dev = DevScript();
    ASSERT_EQ(vph_get_sta_list(77, &list), 0);
    EXPECT_EQ(list[0], 0);
    free(list);
    // a probe that succeeds with a count has no room for the addresses
    dev = DevScript();
    dev.count = 3;
    EXPECT_EQ(vph_get_sta_list(77, &list), -3);
    EXPECT_EQ(list, nullptr);
    // another failure, or a failing second call
    dev = DevScript();
    dev.results = {-1};
    dev.errnos = {EINVAL};
    EXPECT_EQ(vph_get_sta_list(77, &list), -3);
    EXPECT_EQ(list, nullptr);
    dev = DevScript();
    dev.count = 2;
    dev.results = {-1, -1};
    dev.errnos = {E2BIG, EFAULT};
    EXPECT_EQ(vph_get_sta_list(77, &list), -3);

    struct {
        int err;
        int code;
    } map[] = {{E2BIG, -1}, {-E2BIG, -1}, {ENOENT, -2}, {-ENOENT, -2}, {EINVAL, -3}, {EFAULT, -3}};
    vph_spectral_summary s{};
    for (auto& m : map) {
        dev = DevScript();
        dev.results = {-1, -1};
        dev.errnos = {m.err, m.err};
        EXPECT_EQ(vph_get_sta_spectral(77, &s), m.code) << m.err;
        EXPECT_EQ(vph_put_local_stats(77, &s), m.code) << m.err;
        EXPECT_EQ(dev.cmds[0], KU_COMM_GET_STA_SPEC_DATA);
        EXPECT_EQ(dev.cmds[1], KU_COMM_SET_STA_SPEC_DATA);
    }
    dev = DevScript();
    dev.results = {-1};
    dev.errnos = {ENOENT};
    vph_sta_info info{};
    EXPECT_EQ(vph_get_sta_info(77, &info), -2);
    vph_status st;
    memset(&st, 0xAB, sizeof st);
    dev = DevScript();
    EXPECT_EQ(vph_get_status(77, &st), 0);
    EXPECT_EQ(st.link_kind, 0);  // zeroed before the request
    EXPECT_EQ(dev.cmds[0], KU_COMM_GET_INFO);
}

// ---- driver control

struct DiagLog {
    std::vector<uint16_t> ids;
    std::vector<uint8_t> config;
    uint32_t width = 0;
    bool fail = false;
} drv;

int fake_diag(int, void* arg) {
    auto* ifr = (struct ifreq*)arg;
    auto* d = (diag_request*)ifr->ifr_data;
    EXPECT_STREQ(ifr->ifr_name, "wifi1");
    drv.ids.push_back(d->id);
    if (drv.fail) {
        errno = EIO;
        return -1;
    }
    if (d->id == 0x403A)
        drv.config.assign((uint8_t*)d->in_data, (uint8_t*)d->in_data + d->in_size);
    if (d->id == 0x804B)
        memcpy(d->out_data, &drv.width, 4);
    if (d->id == 0x803B)
        memset(d->out_data, 0x5A, d->out_size);
    return 0;
}

uint16_t g16(const std::vector<uint8_t>& c, int off) {
    uint16_t v;
    memcpy(&v, &c[off], 2);
    return v;
}

TEST(ScandDriver, ConfigParameters) {
    uint8_t cfg[SCAND_CONFIG_BYTES];
    memset(cfg, 0xEE, sizeof cfg);
    std::vector<uint8_t> before(cfg, cfg + sizeof cfg);
    for (int id : {0, 21, 22, 23, 29, 40, -1}) {
        EXPECT_EQ(spectral_config_set_value(cfg, id, 3), 0) << id;
        EXPECT_EQ(std::vector<uint8_t>(cfg, cfg + sizeof cfg), before) << id;
    }
    struct {
        int id, value, off, width;
        uint32_t stored;
    } t[] = {{1, 300, 0, 2, 300}, {4, 7, 6, 2, 1}, {5, 9, 10, 2, 1}, {6, 9, 12, 2, 9}, {19, 0, 38, 2, 0},
             {20, 0x1234, 40, 2, 0x1234}, {24, 5, 64, 2, 1}, {25, 0x1FF, 67, 1, 0xFF}, {26, 12, 66, 1, 12},
             {28, 123456, 60, 4, 123456}};
    for (auto& c : t) {
        EXPECT_EQ(spectral_config_set_value(cfg, c.id, c.value), 1) << c.id;
        uint32_t v = 0;
        if (c.width == 1)
            v = cfg[c.off];
        else if (c.width == 2) {
            uint16_t h;
            memcpy(&h, cfg + c.off, 2);
            v = h;
        } else
            memcpy(&v, cfg + c.off, 4);
        EXPECT_EQ(v, c.stored) << c.id;
    }
    // 300 channels: the first 255, then a 0 entry, nothing beyond the record
    std::vector<int> list(300);
    for (int i = 0; i < 300; i++)
        list[i] = 5000 + i;
    EXPECT_EQ(spectral_config_set_param(cfg, 27, 300, list.data()), 1);
    std::vector<uint8_t> c(cfg, cfg + sizeof cfg);
    EXPECT_EQ(g16(c, 68), 5000);
    EXPECT_EQ(g16(c, 68 + 2 * 254), 5254);
    EXPECT_EQ(g16(c, 68 + 2 * 255), 0);
    EXPECT_EQ(spectral_config_set_param(cfg, 27, 3, nullptr), 1);
    EXPECT_EQ(g16(std::vector<uint8_t>(cfg, cfg + sizeof cfg), 68), 5000);
}

TEST(ScandDriver, ConfigureAndStart) {
    EXPECT_EQ(parse({"-s", "7", "-f", "3", "-m", "9"}), -1);
    ASSERT_EQ(set_diag_ifname(&scand_ctx), 1);
    scand_diag_ioctl = fake_diag;
    uint16_t scan[3] = {5180, 5200, 5220};
    scand_ctx.scan_list = scan;
    scand_ctx.scan_count = 3;
    struct {
        uint32_t width;
        int fft;
    } widths[] = {{0, 7}, {1, 8}, {2, 9}, {3, -1}, {255, -1}};
    for (auto& w : widths) {
        drv = DiagLog();
        drv.width = w.width;
        configure_and_start_scan();
        if (w.fft < 0) {
            EXPECT_EQ(drv.ids, (std::vector<uint16_t>{0x803B, 0x804B}));
            continue;
        }
        ASSERT_EQ(drv.ids, (std::vector<uint16_t>{0x803B, 0x804B, 0x403A, 0x8047}));
        auto& c = drv.config;
        ASSERT_EQ(c.size(), (size_t)SCAND_CONFIG_BYTES);
        EXPECT_EQ(g16(c, 12), w.fft);
        EXPECT_EQ(g16(c, 2), 7);
        EXPECT_EQ(g16(c, 10), 1);
        EXPECT_EQ(g16(c, 64), 1);
        EXPECT_EQ(c[66], 3);
        EXPECT_EQ(c[67], 9);
        uint32_t pid;
        memcpy(&pid, &c[60], 4);
        EXPECT_EQ(pid, (uint32_t)getpid());
        EXPECT_EQ(g16(c, 68), 5180);
        EXPECT_EQ(g16(c, 72), 5220);
        EXPECT_EQ(g16(c, 74), 0);
        EXPECT_EQ(g16(c, 14), 0x5A5A);  // read from the driver, kept
    }
    drv = DiagLog();
    drv.fail = true;
    EXPECT_EQ(spectral_start_scan(&scand_ctx), 0u);
    EXPECT_EQ(spectral_get_chan_width(&scand_ctx), 255u);
    int flag = 7;
    EXPECT_EQ(spectral_get_dfs_sync(&scand_ctx, &flag), 0);
    scand_ctx.scan_list = nullptr;
    scand_ctx.scan_count = 0;
    scand_ctx.radio_name[0] = '\0';
    EXPECT_EQ(set_diag_ifname(&scand_ctx), -22);
}

// ---- document and backup on a small hand-made grid

struct Grid {
    std::vector<uint32_t> st_freqs{51700000, 51712500, 51725000};
    std::vector<uint32_t> lt_freqs{51675000, 51725000};
    std::vector<uint16_t> total{1024, 3, 0}, hist;
    std::vector<uint32_t> nzs{5, 6, 7}, nz{50, 60, 70};
    std::vector<uint8_t> latest{63, 1, 0}, instant, mt, lt, valid{3, 24};
    Grid() {
        hist.assign(3 * 64, 0);
        hist[0 * 64 + 63] = 1024;
        hist[1 * 64 + 2] = 3;
        instant.resize(8 * 3);
        for (size_t i = 0; i < instant.size(); i++)
            instant[i] = (uint8_t)i;
        mt.resize(24 * 2);
        lt.resize(24 * 2);
        for (int r = 0; r < 24; r++) {
            mt[r * 2] = (uint8_t)r;
            mt[r * 2 + 1] = (uint8_t)(100 + r);
            lt[r * 2] = (uint8_t)(200 + r);
            lt[r * 2 + 1] = (uint8_t)(r * 2);
        }
    }
    void attach(spectral_context* c) {
        c->st_count = 3;
        c->lt_count = 2;
        c->st_freqs = st_freqs.data();
        c->lt_freqs = lt_freqs.data();
        c->total_samps = total.data();
        c->st_amb_nz_floor_samps = nzs.data();
        c->st_amb_nz_floor = nz.data();
        c->powr_hist = hist.data();
        c->latest_power = latest.data();
        c->instant_power = instant.data();
        c->medium_anze = mt.data();
        c->latest_anze = lt.data();
        c->lt_valid_count = valid.data();
        c->medium_anze_idx = 5;
        c->latest_anze_idx = 0;
        c->mt_interval_s = 5;
        c->lt_interval_s = 10;
        c->min_band = 5100;
        c->max_band = 5900;
        // far from the grid's labels: a restore invalidates nothing
        c->op_chann_freq = 5500;
        c->op_chann_width = 2;
    }
};

void detach(spectral_context* c) {
    c->st_count = c->lt_count = 0;
    c->st_freqs = c->lt_freqs = nullptr;
    c->total_samps = c->powr_hist = nullptr;
    c->st_amb_nz_floor_samps = c->st_amb_nz_floor = nullptr;
    c->latest_power = c->instant_power = c->medium_anze = c->latest_anze = c->lt_valid_count = nullptr;
}

TEST(ScandDocument, JsonValuesThroughPython) {
    Grid g;
    g.attach(&scand_ctx);
    format_header_json(&scand_ctx);
    std::string path = root() + "/doc.json";
    FILE* f = fopen(path.c_str(), "w+");
    ASSERT_NE(f, nullptr);
    long size = write_data_document(&scand_ctx, f);
    fclose(f);
    detach(&scand_ctx);
    std::string text = vrtest::read_file(path);
    EXPECT_EQ(size, (long)text.size());
    ASSERT_EQ(vrtest::run("jq -e . " + path + " >/dev/null"), 0) << text;
    // Independent reading of the values by python3's json.
    std::string out;
    ASSERT_EQ(vrtest::run("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                          "h=d[\"pwrHistogram\"]; "
                          "print(len(h), h[63], h[2], d[\"totalSamples\"], d[\"latestPower\"], "
                          "d[\"instantPower\"][7], d[\"instantPowerNumFrames\"], d[\"stFreqGridLabels\"], "
                          "d[\"mtFreqGridLabels\"], d[\"ltFreqGridLabels\"], d[\"stPowrMin\"], d[\"stPowrNum\"], "
                          "d[\"stPowrDel\"], d[\"mtUpdateInterval\"], d[\"ltUpdateInterval\"], d[\"mtTimeNum\"], "
                          "d[\"mediumAnze\"][0], d[\"mediumAnze\"][1], d[\"mediumAnze\"][6], d[\"latestAnze\"][0], "
                          "d[\"latestAnze\"][1], len(d[\"latestAnze\"]), d[\"ltTimeNum\"])' " +
                              path,
                          &out),
              0);
    EXPECT_EQ(out,
              "64 [1024, 0, 0] [0, 3, 0] [1024, 3, 0] [63, 1, 0] [21, 22, 23] 8 "
              "[51700000, 51712500, 51725000] [51675000, 51725000] [51675000, 51725000] -125 64 2 5 10 24 "
              "[5, 105] [4, 104] [23, 123] [200, 0] [223, 46] 24 24\n");
}

TEST(ScandBackup, RoundTripBigEndianAndRefusals) {
    ASSERT_EQ(vrtest::run("rm -rf " + root() + "/tmp/lumatra && mkdir -p " + root() + "/tmp/lumatra"), 0);
    std::string bpath = root() + "/tmp/lumatra/backup";
    Grid g;
    for (auto* ring : {&g.mt, &g.lt})  // power indices, as the daemon makes them
        for (auto& v : *ring)
            v %= 64;
    g.attach(&scand_ctx);
    write_backup(&scand_ctx);
    std::string bytes = vrtest::read_file(bpath);
    EXPECT_EQ(bytes.size(), scand_backup_size(&scand_ctx));
    EXPECT_EQ(bytes.size(), 8u + 6 * 3 + 128 * 3 + 1 + 48 + 1 + 2 + 48 + 4 + 1);
    // Fields read back by python3's struct in big-endian order.
    std::string out;
    ASSERT_EQ(vrtest::run("python3 -c 'import struct,sys; b=open(sys.argv[1],\"rb\").read(); "
                          "print(struct.unpack(\">ii3H3H3H\", b[:26]), struct.unpack(\">H\", b[26+126:26+128]), "
                          "b[410], struct.unpack(\">IB\", b[-5:]))' " +
                              bpath,
                          &out),
              0);
    // Noise floor: observation counts and average levels (50 / 5 ...).
    EXPECT_EQ(out, "(5100, 5900, 1024, 3, 0, 5, 6, 7, 10, 10, 10) (1024,) 5 (5500, 2)\n");

    Grid empty;
    std::fill(empty.total.begin(), empty.total.end(), 0);
    std::fill(empty.nz.begin(), empty.nz.end(), 0);
    std::fill(empty.hist.begin(), empty.hist.end(), 0);
    std::fill(empty.mt.begin(), empty.mt.end(), 0);
    std::fill(empty.lt.begin(), empty.lt.end(), 0);
    empty.attach(&scand_ctx);
    scand_ctx.medium_anze_idx = 23;
    scand_ctx.latest_anze_idx = 23;
    scand_ctx.op_chann_freq = 0;
    read_backup(&scand_ctx);
    EXPECT_EQ(empty.total, g.total);
    EXPECT_EQ(empty.nzs, g.nzs);
    EXPECT_EQ(empty.nz, g.nz);
    EXPECT_EQ(empty.hist, g.hist);
    EXPECT_EQ(empty.mt, g.mt);
    EXPECT_EQ(empty.lt, g.lt);
    EXPECT_EQ(scand_ctx.medium_anze_idx, 5);
    EXPECT_EQ(scand_ctx.latest_anze_idx, 0);
    EXPECT_EQ(scand_ctx.op_chann_freq, 5500u);
    EXPECT_EQ(scand_ctx.op_chann_width, 2);

    // another band: nothing loaded
    Grid other;
    std::fill(other.total.begin(), other.total.end(), 0);
    other.attach(&scand_ctx);
    scand_ctx.min_band = 5150;
    read_backup(&scand_ctx);
    EXPECT_EQ(other.total, (std::vector<uint16_t>{0, 0, 0}));

    // MT ring index 30: refused, index kept, nothing of the file loaded
    std::string bad = bytes;
    bad[410] = 30;
    vrtest::write_file(bpath, bad);
    Grid third;
    std::fill(third.total.begin(), third.total.end(), 0);
    std::fill(third.mt.begin(), third.mt.end(), 0);
    third.attach(&scand_ctx);
    scand_ctx.medium_anze_idx = 23;
    read_backup(&scand_ctx);
    EXPECT_EQ(scand_ctx.medium_anze_idx, 23);
    EXPECT_EQ(third.total, (std::vector<uint16_t>{0, 0, 0}));
    EXPECT_EQ(third.mt, (std::vector<uint8_t>(48, 0)));
    // a short file: nothing loaded
    vrtest::write_file(bpath, bytes.substr(0, 20));
    Grid fourth;
    std::fill(fourth.total.begin(), fourth.total.end(), 9);
    fourth.attach(&scand_ctx);
    read_backup(&scand_ctx);
    EXPECT_EQ(fourth.total, (std::vector<uint16_t>{9, 9, 9}));
    detach(&scand_ctx);
}

void put16(std::string& b, size_t off, unsigned v) {
    b[off] = (char)(v >> 8);
    b[off + 1] = (char)v;
}

// A backup loads only into a grid of exactly its size and only with values
// the daemon can have made; otherwise the statistics start fresh and the
// load says why in one line. Offsets: totals at 8, noise-floor counts at
// 14 and averages at 20, histograms at 26 (bin j level p at 26 + 2 (64 j
// + p)), MT index 410, MT ring 411, LT index 459, valid counts 460, LT
// ring 462, channel 510.
TEST(ScandBackup, AnotherGridOrHostileValuesStartFresh) {
    ASSERT_EQ(vrtest::run("rm -rf " + root() + "/tmp/lumatra && mkdir -p " + root() + "/tmp/lumatra"), 0);
    const std::string bpath = root() + "/tmp/lumatra/backup";
    Grid g;
    for (auto* ring : {&g.mt, &g.lt})
        for (auto& v : *ring)
            v %= 64;
    g.attach(&scand_ctx);
    write_backup(&scand_ctx);
    const std::string good = vrtest::read_file(bpath);
    ASSERT_EQ(good.size(), 515u);
    struct {
        const char* name;
        std::function<void(std::string&)> edit;
        int st_count, lt_count;  // of the grid it is loaded into
        const char* line;        // the one line after "Found backup file ... : "; none: loaded
    } cases[] = {
        {"this grid", [](std::string&) {}, 3, 2, nullptr},
        {"three bins saved, two loaded", [](std::string&) {}, 2, 2,
         "load failed : sng grid size changed (backup 515 bytes, grid 381 bytes)"},
        {"grid grown by a bin", [](std::string&) {}, 4, 2, "load failed at sng->powr_hist : 0"},
        {"grid grown by an LT point", [](std::string&) {}, 3, 3, "load failed at sng->latest_anze : 0"},
        {"cut short", [](std::string& b) { b.resize(20); }, 3, 2, "load failed at sng->st_amb_nz_floor : 0"},
        {"one byte more", [](std::string& b) { b += '\0'; }, 3, 2,
         "load failed : sng grid size changed (backup 516 bytes, grid 515 bytes)"},
        {"another band", [](std::string& b) { b[3] = 0; }, 3, 2,
         "load failed : sng band range changed (was 4864 - 5900)"},
        {"counts of 65535",
         [](std::string& b) {
             put16(b, 8, 65535);
             for (int p = 0; p < 64; p++)
                 put16(b, 26 + 2 * p, 65535);
         },
         3, 2, "load failed at sng->total_samps (out of range: 65535): 0"},
        {"total not its histogram's sum", [](std::string& b) { put16(b, 10, 4); }, 3, 2,
         "load failed at sng->powr_hist (out of range: 3): 1"},
        {"total above 1024 with its histogram",
         [](std::string& b) {
             put16(b, 8, 1100);
             put16(b, 26 + 2 * 63, 1100);
         },
         3, 2, "load failed at sng->total_samps (out of range: 1100): 0"},
        {"noise-floor average above 63", [](std::string& b) { put16(b, 22, 64); }, 3, 2,
         "load failed at sng->st_amb_nz_floor (out of range: 64): 1"},
        {"noise-floor average without observations", [](std::string& b) { put16(b, 14, 0); }, 3, 2,
         "load failed at sng->st_amb_nz_floor (out of range: 10): 0"},
        {"MT ring index 30", [](std::string& b) { b[410] = 30; }, 3, 2,
         "load failed at sng->medium_anze_idx (too big: 30): 1"},
        {"MT value 64", [](std::string& b) { b[411 + 47] = 64; }, 3, 2,
         "load failed at sng->medium_anze (out of range: 64): 47"},
        {"LT ring index 24", [](std::string& b) { b[459] = 24; }, 3, 2,
         "load failed at sng->latest_anze_idx (too big: 24): 1"},
        {"valid count 0", [](std::string& b) { b[460] = 0; }, 3, 2,
         "load failed at sng->lt_valid_count (out of range: 0): 0"},
        {"valid count 25", [](std::string& b) { b[461] = 25; }, 3, 2,
         "load failed at sng->lt_valid_count (out of range: 25): 1"},
        {"LT value 255", [](std::string& b) { b[462] = (char)255; }, 3, 2,
         "load failed at sng->latest_anze (out of range: 255): 0"},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::string b = good;
        k.edit(b);
        vrtest::write_file(bpath, b);
        // a fresh grid of the given size
        Grid fresh;
        fresh.total.assign(k.st_count, 0);
        fresh.nzs.assign(k.st_count, 0);
        fresh.nz.assign(k.st_count, 0);
        fresh.hist.assign(64 * k.st_count, 0);
        fresh.latest.assign(k.st_count, 0);
        fresh.instant.assign(8 * k.st_count, 0);
        fresh.st_freqs.assign(k.st_count, 0);
        fresh.lt_freqs.assign(k.lt_count, 0);
        fresh.mt.assign(24 * k.lt_count, 0);
        fresh.lt.assign(24 * k.lt_count, 0);
        fresh.valid.assign(k.lt_count, 1);
        fresh.attach(&scand_ctx);
        scand_ctx.st_count = (uint16_t)k.st_count;
        scand_ctx.lt_count = (uint16_t)k.lt_count;
        scand_ctx.medium_anze_idx = 23;
        scand_ctx.latest_anze_idx = 23;
        scand_ctx.op_chann_freq = 0;
        scand_ctx.op_chann_width = 0;
        const Grid before = fresh;
        testing::internal::CaptureStdout();
        read_backup(&scand_ctx);
        const std::string said = testing::internal::GetCapturedStdout();
        const std::string head = "Found backup file " + bpath + " : ";
        ASSERT_EQ(said.substr(0, head.size()), head) << said;
        if (!k.line) {
            EXPECT_EQ(said.substr(head.size(), 3), "OK\n");
            EXPECT_EQ(fresh.total, g.total);
            EXPECT_EQ(fresh.hist, g.hist);
            EXPECT_EQ(fresh.nz, g.nz);
            EXPECT_EQ(fresh.lt, g.lt);
            EXPECT_EQ(scand_ctx.latest_anze_idx, 0);
            EXPECT_EQ(scand_ctx.op_chann_freq, 5500u);
            continue;
        }
        EXPECT_EQ(said.substr(head.size()), std::string(k.line) + "\n");
        EXPECT_EQ(fresh.total, before.total);
        EXPECT_EQ(fresh.nzs, before.nzs);
        EXPECT_EQ(fresh.nz, before.nz);
        EXPECT_EQ(fresh.hist, before.hist);
        EXPECT_EQ(fresh.mt, before.mt);
        EXPECT_EQ(fresh.lt, before.lt);
        EXPECT_EQ(fresh.valid, before.valid);
        EXPECT_EQ(scand_ctx.medium_anze_idx, 23);
        EXPECT_EQ(scand_ctx.latest_anze_idx, 23);
        EXPECT_EQ(scand_ctx.op_chann_freq, 0u);
    }
    detach(&scand_ctx);
}

int quiet_diag(int, void*) { return 0; }

TEST(ScandFiles, NoLinksFollowedAndDirectoryMode) {
    scand_diag_ioctl = quiet_diag;
    // The daemon's state at its first tick: a grid and its header.
    Grid g;
    g.attach(&scand_ctx);
    format_header_json(&scand_ctx);
    std::string r = root();
    ASSERT_EQ(vrtest::run("rm -rf " + r + "/tmp/lumatra " + r + "/elsewhere && mkdir -p " + r + "/tmp " + r +
                          "/elsewhere"),
              0);
    // /tmp/lumatra planted as a link to another folder: nothing written there
    ASSERT_EQ(symlink((r + "/elsewhere").c_str(), (r + "/tmp/lumatra").c_str()), 0);
    scand_ctx.offline = 1;
    scand_tick();
    EXPECT_NE(access((r + "/elsewhere/data").c_str(), F_OK), 0);
    EXPECT_NE(access((r + "/elsewhere/.data").c_str(), F_OK), 0);
    ASSERT_EQ(unlink((r + "/tmp/lumatra").c_str()), 0);

    // a fresh directory is 0755; links planted at the file names are replaced,
    // never written through
    const mode_t oldMask = umask(0);
    vrtest::write_file(r + "/victim", "keep");
    vrtest::write_file(r + "/victim2", "keep");
    scand_tick();
    struct stat st;
    ASSERT_EQ(lstat((r + "/tmp/lumatra").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(symlink((r + "/victim").c_str(), (r + "/tmp/lumatra/.data").c_str()), 0);
    ASSERT_EQ(unlink((r + "/tmp/lumatra/data").c_str()), 0);
    ASSERT_EQ(symlink((r + "/victim2").c_str(), (r + "/tmp/lumatra/data").c_str()), 0);
    ASSERT_EQ(symlink((r + "/victim").c_str(), (r + "/tmp/lumatra/.backup").c_str()), 0);
    ASSERT_EQ(symlink((r + "/victim2").c_str(), (r + "/tmp/lumatra/backup").c_str()), 0);
    scand_tick();
    write_backup(&scand_ctx);
    EXPECT_EQ(vrtest::read_file(r + "/victim"), "keep");
    EXPECT_EQ(vrtest::read_file(r + "/victim2"), "keep");
    umask(oldMask);
    ASSERT_EQ(lstat((r + "/tmp/lumatra/data").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(lstat((r + "/tmp/lumatra/backup").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(vrtest::run("jq -e . " + r + "/tmp/lumatra/data >/dev/null"), 0);
    detach(&scand_ctx);
}

// "/tmp/lumatra" found made by someone else (writable by others, or owned
// by another user): nothing is written into it, nor its backup loaded.
TEST(ScandFiles, ForeignFolderRefused) {
    scand_diag_ioctl = quiet_diag;
    const std::string r = root(), dir = r + "/tmp/lumatra";
    ASSERT_EQ(vrtest::run("rm -rf " + dir + " && mkdir -p " + dir + " && chmod 0755 " + dir), 0);
    Grid g;
    g.attach(&scand_ctx);
    format_header_json(&scand_ctx);
    write_backup(&scand_ctx);
    const std::string backup = vrtest::read_file(dir + "/backup");
    ASSERT_EQ(backup.size(), scand_backup_size(&scand_ctx));
    struct {
        const char* name;
        mode_t mode;
        uid_t owner;
    } cases[] = {
        {"writable by others", 0777, geteuid()},
        {"writable by its group", 0775, geteuid()},
        {"sticky, writable by all", 01777, geteuid()},
        {"another user's", 0755, geteuid() + 4321},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.owner != geteuid() && geteuid() != 0)
            continue;  // only root can give a folder away
        ASSERT_EQ(vrtest::run("rm -rf " + dir), 0);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chmod(dir.c_str(), k.mode), 0);
        ASSERT_EQ(chown(dir.c_str(), k.owner, (gid_t)-1), 0);
        vrtest::write_file(dir + "/backup", backup);
        scand_ctx.offline = 1;
        scand_tick();
        write_backup(&scand_ctx);
        Grid empty;
        std::fill(empty.total.begin(), empty.total.end(), 0);
        empty.attach(&scand_ctx);
        read_backup(&scand_ctx);
        EXPECT_EQ(empty.total, (std::vector<uint16_t>{0, 0, 0}));
        std::string out;
        ASSERT_EQ(vrtest::run("ls -A " + dir, &out), 0);
        EXPECT_EQ(out, "backup\n");
        EXPECT_EQ(vrtest::read_file(dir + "/backup"), backup);
        g.attach(&scand_ctx);
    }
    // The daemon's own folder again: written.
    ASSERT_EQ(vrtest::run("rm -rf " + dir), 0);
    scand_tick();
    EXPECT_EQ(access((dir + "/data").c_str(), F_OK), 0);
    detach(&scand_ctx);
}

// A FIFO at the backup's name is not opened for reading (the open would
// wait for a writer for ever, SIGTERM included).
TEST(ScandFiles, BackupFifoNotRead) {
    const std::string dir = root() + "/tmp/lumatra";
    ASSERT_EQ(vrtest::run("rm -rf " + dir + " && mkdir -p " + dir + " && chmod 0755 " + dir), 0);
    ASSERT_EQ(mkfifo((dir + "/backup").c_str(), 0644), 0);
    Grid g;
    std::fill(g.total.begin(), g.total.end(), 0);
    g.attach(&scand_ctx);
    EXPECT_TRUE(spectest::ends_in_child([&] {
        read_backup(&scand_ctx);
        return g.total == std::vector<uint16_t>{0, 0, 0} ? 0 : 1;
    }));
    detach(&scand_ctx);
    unlink((dir + "/backup").c_str());
}

// The device transport as built (tests may replace it).
const scand_dev_ops real_dev = scand_dev;

// A named pipe (with or without a writer), a folder or a device at each
// fixed path the daemon reads is not opened and answers at once as a
// missing file does; the polling device's path takes only a character
// device. All below a root of the longest length taken.
TEST(ScandFiles, SpecialFilesAtTheFixedPathsReadAsMissing) {
    std::string r = root();
    if ((VORN_ROOT_MAX - r.size()) % 2)
        r += "/";
    while (r.size() < VORN_ROOT_MAX)
        r += "/.";
    ASSERT_EQ(r.size(), (size_t)VORN_ROOT_MAX);
    ASSERT_EQ(vorn_root_set(r.c_str()), 0);
    ASSERT_EQ(vrtest::run("rm -rf " + root() + "/tmp/lumatra && mkdir -p " + root() + "/tmp/lumatra " +
                          root() + "/etc " + root() + "/dev && chmod 0755 " + root() + "/tmp/lumatra"),
              0);
    auto rooted = [](const char* fixed) {
        char buf[600];
        return std::string(vorn_root_path(fixed, buf, sizeof buf) ? buf : "");
    };
    auto settings = [&] {
        char v[4][64];
        qlr_read_radio_settings(rooted("/tmp/running.cfg").c_str(), rooted("/etc/board.info").c_str(), v);
        return std::string(v[0]) + "," + v[1] + "," + v[2] + "," + v[3];
    };
    struct Reader {
        const char* path;
        std::function<std::string()> read;
        std::string regular;   // the file's text in the ordinary case
    } readers[] = {
        {"/tmp/lumatra/backup",
         [] {
             Grid g;
             std::fill(g.total.begin(), g.total.end(), 0);
             g.attach(&scand_ctx);
             read_backup(&scand_ctx);
             return std::to_string(g.total[0]) + "," + std::to_string(g.total[1]);
         },
         "x"},
        {"/tmp/qlr_stas",
         [] {
             qlr_restore_stas();
             return std::string(qlr_local ? "local" : "") + (qlr_stas ? "stations" : "");
         },
         ""},
        {"/tmp/running.cfg", settings, "radio.1.countrycode=840\n"},
        {"/etc/board.info", settings, "radio.1.devdomain=3\n"},
        {"/tmp/lumatra/data",
         [] {
             int sv[2];
             if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0)
                 return std::string("no socket pair");
             for (int i = 0; i < SCAND_MAX_CLIENTS; i++) {
                 scand_ctx.client_fds[i] = -1;
                 scand_ctx.client_doc[i] = nullptr;
             }
             scand_ctx.client_fds[0] = sv[0];
             scand_ctx.data_size = 5;
             scand_ctx.logging = 0;
             int served = scand_push(&scand_ctx);
             char buf[64];
             ssize_t n = read(sv[1], buf, sizeof buf);
             return "served " + std::to_string(served) + ", sent " + std::to_string(n > 0 ? n : 0) +
                    (scand_ctx.client_fds[0] == sv[0] ? ", kept" : ", dropped");
         },
         "{}\n\n\n"},
        {"/dev/vph_wifi0",
         [] {
             scand_dev = real_dev;
             int fd = -1;
             int opened = vph_open("wifi0", &fd);
             std::string got = "open " + std::to_string(opened);
             if (opened == 0) {
                 struct vph_status st;
                 got += ", status " + std::to_string(vph_get_status(fd, &st));
                 vph_close(fd);
             }
             return got;
         },
         ""},
    };
    vrtest::write_file(rooted("/tmp/running.cfg"), "radio.1.countrycode=840\n");
    vrtest::write_file(rooted("/etc/board.info"), "radio.1.devdomain=3\n");
    for (auto& rd : readers) {
        SCOPED_TRACE(rd.path);
        const std::string file = rooted(rd.path);
        const bool device_path = std::string(rd.path) == "/dev/vph_wifi0";
        ASSERT_EQ(vrtest::run("rm -rf '" + file + "'"), 0);
        const std::string missing = vrtest::bounded_outcome(rd.read);
        vrtest::write_file(file, rd.regular);
        const std::string regular = vrtest::bounded_outcome(rd.read);
        if (device_path) {
            EXPECT_EQ(missing, "open -2 | ");
            EXPECT_EQ(regular, missing) << "a regular file taken for the device";
        }
        ASSERT_EQ(vrtest::run("rm -rf '" + file + "'"), 0);
        for (vrtest::SpecialKind k : vrtest::special_kinds) {
            SCOPED_TRACE(vrtest::special_name(k));
            std::string got;
            int opens = 0;
            if (!vrtest::on_special(k, file, rd.regular, [&] { return vrtest::bounded_outcome(rd.read); },
                                    &got, &opens)) {
                ASSERT_TRUE(vrtest::is_device_node(k)) << strerror(errno);
                printf("no device node here: \"%s\" left out\n", vrtest::special_name(k));
                continue;
            }
            const bool link = k == vrtest::DevZeroLink;
            if (device_path && vrtest::is_device(k)) {
                EXPECT_EQ(got, "open 0, status -3 | ");   // a device, not the polling module's
                EXPECT_EQ(opens, link ? -1 : 1);
            } else {
                EXPECT_EQ(got, missing);
                EXPECT_EQ(opens, link ? -1 : 0) << "opened";
            }
        }
        ASSERT_EQ(vrtest::run("rm -rf '" + file + "'"), 0);
    }
    vorn_root_set(getenv("VORN_ROOT"));
}

// A root longer than the longest taken gives no path at all (never the
// device's own paths), and the daemon refuses it at start with one line,
// before it opens or writes anything.
TEST(ScandFiles, RootThatDoesNotFitIsRefused) {
    const std::string top = root();
    for (size_t len : {(size_t)VORN_ROOT_MAX + 1, (size_t)VORN_ROOT_MAX + 100, (size_t)4100}) {
        SCOPED_TRACE(len);
        std::string r = top;
        r += std::string(len - r.size(), 'r');
        char buf[600];
        ASSERT_EQ(vorn_root_set(r.c_str()), -1);
        EXPECT_EQ(vorn_root_path("/tmp/lumatra/data", buf, sizeof buf), nullptr);
        EXPECT_EQ(vorn_root_path("/dev/vph_wifi0", buf, sizeof buf), nullptr);
        vrtest::ChildRun run = vrtest::run_in_child([&] {
            setenv("VORN_ROOT", r.c_str(), 1);
            std::vector<std::string> args = {"vornspecd", "-i", "ath0"};
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            return scand_run((int)args.size(), argv.data());
        });
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "VORN_ROOT is longer than 511 characters: refused\n");
        EXPECT_EQ(run.out, "");
    }
    vorn_root_set(getenv("VORN_ROOT"));
}

TEST(ScandPush, StalledClientDoesNotStallTheTick) {
    scand_diag_ioctl = quiet_diag;
    Grid g;
    g.attach(&scand_ctx);
    format_header_json(&scand_ctx);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    for (int i = 0; i < SCAND_MAX_CLIENTS; i++)
        scand_ctx.client_fds[i] = -1;
    scand_ctx.client_fds[0] = sv[0];
    scand_ctx.offline = 0;
    scand_ctx.logging = 0;
    // The peer never reads: each tick returns; the first fills the buffers,
    // a later one finds no room at all and drops the client.
    for (int t = 0; t < 40 && scand_ctx.client_fds[0] >= 0; t++)
        scand_tick();
    EXPECT_EQ(scand_ctx.client_fds[0], -1);
    close(sv[1]);
    detach(&scand_ctx);
}

// A client that reads slower than the documents come gets whole
// documents, one after the other (those made while it is still taking one
// are not sent to it), never the start of one and then another; a client
// that takes nothing between two ticks is dropped.
TEST(ScandPush, SlowClientGetsWholeDocuments) {
    scand_diag_ioctl = quiet_diag;
    detach(&scand_ctx);
    ASSERT_EQ(spectest::grid("11NAHT20", spectest::wide_5ghz(), 1, 5100, 5900), 159);
    format_header_json(&scand_ctx);
    // The client's connection as a pipe: room comes back page by page as
    // the reader takes bytes (a socket pair frees room only per whole
    // buffer sent), so every read below lets the document go on. The pipe
    // has the size the kernel gives (the device's kernel cannot change it):
    // filled once to learn what it holds.
    int sv[2], p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    sv[0] = p[1], sv[1] = p[0];
    size_t holds = 0;
    char page[4096] = {};
    for (ssize_t w; (w = write(sv[0], page, sizeof page)) > 0;)
        holds += (size_t)w;
    while (read(sv[1], page, sizeof page) > 0) {
    }
    ASSERT_GT(holds, 0u);
    for (int i = 0; i < SCAND_MAX_CLIENTS; i++)
        scand_ctx.client_fds[i] = -1;
    scand_ctx.client_fds[0] = sv[0];
    scand_ctx.offline = 0;
    scand_ctx.logging = 0;
    ASSERT_EQ(vrtest::run("mkdir -p " + root() + "/tmp"), 0);
    const std::string data = root() + "/tmp/lumatra/data";
    std::vector<std::string> docs;  // every document made, in order
    std::string got;
    auto take = [&](size_t most) {
        char buf[8192];
        size_t n = 0;
        while (n < most) {
            ssize_t r = read(sv[1], buf, std::min(sizeof buf, most - n));
            if (r <= 0)
                break;
            got.append(buf, (size_t)r);
            n += (size_t)r;
        }
    };
    auto writable = [&] {
        fd_set w;
        FD_ZERO(&w);
        int top = scand_push_fds(&scand_ctx, &w);
        if (top >= 0)
            scand_push_writable(&scand_ctx, &w);
        return top >= 0;
    };
    auto tick = [&](int k) {
        scand_ctx.total_samps[0] = (uint16_t)k;  // every document differs
        scand_tick();
        docs.push_back(vrtest::read_file(data));
    };
    // Reads 8 KB between two steps of the loop, a tick every third step.
    for (int k = 1; k <= 60; k++) {
        if (k % 3 == 1)
            tick(k);
        take(8192);
        writable();
    }
    ASSERT_GT(docs[0].size(), holds);  // a document never fits at once
    // the rest of the document under way
    for (int guard = 0; guard < 1000 && writable(); guard++)
        take(8192);
    take(1 << 30);
    EXPECT_EQ(scand_ctx.client_fds[0], sv[0]);
    // The bytes received are whole documents made by the ticks, in order.
    size_t pos = 0, next = 0, whole = 0;
    while (pos < got.size()) {
        size_t k = next;
        while (k < docs.size() && got.compare(pos, docs[k].size(), docs[k]) != 0)
            k++;
        ASSERT_LT(k, docs.size()) << "no whole document at byte " << pos << " of " << got.size();
        pos += docs[k].size();
        next = k + 1;
        whole++;
    }
    EXPECT_GE(whole, 2u);
    EXPECT_LT(whole, docs.size());  // slower than the ticks: some not sent
    // Stops reading: the next document waits, and the tick after drops it.
    tick(100);
    EXPECT_EQ(scand_ctx.client_fds[0], sv[0]);
    tick(101);
    EXPECT_EQ(scand_ctx.client_fds[0], -1);
    close(sv[1]);
    free_scan_grid(&scand_ctx);
}

}  // namespace

namespace {

TEST(ScandAdmission, ClientsNonBlockingAndANinthClosed) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(l, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, (struct sockaddr*)&a, sizeof a), 0);
    socklen_t al = sizeof a;
    ASSERT_EQ(getsockname(l, (struct sockaddr*)&a, &al), 0);
    ASSERT_EQ(listen(l, 16), 0);
    scand_ctx.listen_fd = l;
    for (int i = 0; i < SCAND_MAX_CLIENTS; i++)
        scand_ctx.client_fds[i] = -1;
    std::vector<int> peers;
    for (int i = 0; i < SCAND_MAX_CLIENTS + 1; i++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(s, (struct sockaddr*)&a, sizeof a), 0);
        peers.push_back(s);
        accept_new_connection();
    }
    for (int i = 0; i < SCAND_MAX_CLIENTS; i++) {
        ASSERT_GE(scand_ctx.client_fds[i], 0);
        // a client that stops reading can never block a push
        EXPECT_TRUE(fcntl(scand_ctx.client_fds[i], F_GETFL) & O_NONBLOCK) << i;
    }
    // the ninth was taken and closed: its peer reads the end, and nothing
    // stays pending on the listener
    char ch;
    EXPECT_EQ(recv(peers.back(), &ch, 1, MSG_DONTWAIT), 0);
    EXPECT_EQ(accept(l, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN);
    for (int s : peers)
        close(s);
    for (int i = 0; i < SCAND_MAX_CLIENTS; i++) {
        close(scand_ctx.client_fds[i]);
        scand_ctx.client_fds[i] = -1;
    }
    close(l);
    scand_ctx.listen_fd = -1;
}

// ---- a full file system

// The files of the daemon's folders while they fill and free again: a
// space stands for the file system, fill(leave) leaves that many bytes free
// (0: full), release() gives back the room.
struct Space {
    std::function<void(long leave)> fill;
    std::function<void()> release;
};

// The names in a folder but the filler's.
std::string dir_listing(const std::string& dir) {
    std::string out;
    vrtest::run("ls -A " + dir + " | grep -vx filler", &out);
    return out;
}

void full_file_system_run(const Space& space) {
    scand_diag_ioctl = quiet_diag;
    detach(&scand_ctx);
    ASSERT_EQ(spectest::grid("11NAHT20", spectest::wide_5ghz(), 1, 5100, 5900), 159);
    format_header_json(&scand_ctx);
    const std::string r = root(), data = r + "/tmp/lumatra/data", qlr = r + "/tmp/qlr_data",
                      backup = r + "/tmp/lumatra/backup", stas = r + "/tmp/qlr_stas", log = r + "/trace.log";
    // The client's connection as a pipe, drained after every tick.
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    for (int i = 0; i < SCAND_MAX_CLIENTS; i++)
        scand_ctx.client_fds[i] = -1;
    scand_ctx.client_fds[0] = p[1];
    scand_ctx.offline = 0;
    scand_ctx.logging = 0;
    std::string got, sent;  // bytes received; documents published, in order
    auto drain = [&] {
        char buf[8192];
        for (int guard = 0; guard < 10000; guard++) {
            ssize_t n;
            while ((n = read(p[0], buf, sizeof buf)) > 0)
                got.append(buf, (size_t)n);
            fd_set w;
            FD_ZERO(&w);
            if (scand_push_fds(&scand_ctx, &w) < 0)
                break;
            FD_SET(p[1], &w);
            scand_push_writable(&scand_ctx, &w);
        }
    };
    // Traces of the run into a file.
    fflush(stdout);
    const int saved = dup(1), logfd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(logfd, 0);
    dup2(logfd, 1);
    close(logfd);
    std::string last;  // the document in place
    auto tick = [&](int k, bool published) {
        scand_ctx.total_samps[0] = (uint16_t)k;  // every document differs
        scand_tick();
        drain();
        const std::string now = vrtest::read_file(data);
        EXPECT_EQ(vrtest::run("jq -e . " + data + " >/dev/null 2>&1"), 0) << "tick " << k;
        if (published) {
            EXPECT_TRUE(now != last) << "tick " << k;
            sent += now;
        } else {
            EXPECT_TRUE(now == last) << "tick " << k;
            EXPECT_EQ(scand_ctx.data_size, 0) << "tick " << k;
        }
        last = now;
        EXPECT_TRUE(got == sent) << "tick " << k << ": " << got.size() << " bytes received, " << sent.size()
                                 << " published";
        EXPECT_EQ(dir_listing(r + "/tmp/lumatra"), k > 1 ? "backup\ndata\n" : "data\n")
            << "tick " << k;
    };
    uint16_t points = 0;
    auto others = [&](bool written) {
        const std::string q = vrtest::read_file(qlr), b = vrtest::read_file(backup), st = vrtest::read_file(stas);
        scand_ctx.qlr_freq_count = ++points;  // a different text each time
        write_qlr_data_file(&scand_ctx);
        write_backup(&scand_ctx);
        // One station record, saved (and freed) as at clean-up.
        qlr_stas = (struct sta_record*)calloc(1, sizeof *qlr_stas);
        qlr_stas->mac[5] = (uint8_t)points;
        save_qlr_stas(&scand_ctx);
        EXPECT_EQ(vrtest::run("jq -e . " + qlr + " >/dev/null 2>&1"), 0);
        EXPECT_EQ(vrtest::read_file(qlr) != q, written);
        EXPECT_EQ(vrtest::read_file(backup).size(), scand_backup_size(&scand_ctx));
        EXPECT_EQ(vrtest::read_file(backup) != b || b.empty(), written);
        EXPECT_EQ(vrtest::read_file(stas).size(), (size_t)STA_RECORD_BYTES);
        EXPECT_EQ(vrtest::read_file(stas) != st, written);
        EXPECT_EQ(dir_listing(r + "/tmp"), "lumatra\nqlr_data\nqlr_stas\n");
    };
    tick(1, true);
    others(true);
    tick(2, true);
    // Room for a part of a document: cut in the middle of its arrays.
    space.fill(4096);
    tick(3, false);
    tick(4, false);
    // No room at all, for any of the files.
    space.fill(0);
    tick(5, false);
    others(false);
    space.release();
    tick(6, true);
    others(true);
    tick(7, true);
    // A second run of failures.
    space.fill(0);
    tick(8, false);
    space.release();
    tick(9, true);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    // One line per run of failures and file.
    const std::string trace = vrtest::read_file(log);
    if (::testing::Test::HasFailure())
        printf("the failures above went to the trace:\n%s\n", trace.c_str());
    auto lines = [&](const std::string& path) {
        size_t n = 0;
        for (size_t at = trace.find("Couldn't write file " + path + ":"); at != std::string::npos;
             at = trace.find("Couldn't write file " + path + ":", at + 1))
            n++;
        return n;
    };
    EXPECT_EQ(lines(data), 2u) << trace;
    EXPECT_EQ(lines(qlr), 1u) << trace;
    EXPECT_EQ(lines(backup), 1u) << trace;
    EXPECT_EQ(lines(stas), 1u) << trace;
    EXPECT_NE(trace.find("No space left on device"), std::string::npos) << trace;
    EXPECT_EQ(scand_ctx.client_fds[0], p[1]);
    scand_close_client(&scand_ctx, 0);
    close(p[0]);
    free_scan_grid(&scand_ctx);
}

// The file system as a stand-in: the streams of new files write into their
// descriptors while room lasts, then fail with ENOSPC.
long seam_room = -1;  // -1: no limit

ssize_t seam_write(void* cookie, const char* buf, size_t n) {
    size_t take = seam_room >= 0 && (long)n > seam_room ? (size_t)seam_room : n;
    ssize_t w = take ? write((int)(intptr_t)cookie, buf, take) : 0;
    if (w > 0 && seam_room >= 0)
        seam_room -= w;
    if (w < (ssize_t)n)
        errno = ENOSPC;
    return w < 0 ? 0 : w;
}

int seam_seek(void* cookie, off64_t* off, int whence) {
    off64_t r = lseek64((int)(intptr_t)cookie, *off, whence);
    if (r < 0)
        return -1;
    *off = r;
    return 0;
}

int seam_close(void* cookie) { return close((int)(intptr_t)cookie); }

FILE* seam_fdopen(int fd, const char* mode) {
    cookie_io_functions_t io = {nullptr, seam_write, seam_seek, seam_close};
    return fopencookie((void*)(intptr_t)fd, mode, io);
}

TEST(ScandFullFileSystem, ThroughTheWriteSeam) {
    FILE* (*real)(int, const char*) = scand_fdopen;
    scand_fdopen = seam_fdopen;
    ASSERT_EQ(vrtest::run("rm -rf " + root() + "/tmp && mkdir -p " + root() + "/tmp"), 0);
    full_file_system_run({[](long leave) { seam_room = leave; }, [] { seam_room = -1; }});
    seam_room = -1;
    scand_fdopen = real;
}

// A real tmpfs of 512 KB at the root's /tmp, in a mount namespace of the
// test's own (root only), filled by a file beside the daemon's.
TEST(ScandFullFileSystem, SmallTmpfs) {
    const std::string tmp = root() + "/tmp", filler = root() + "/tmp/filler";
    ASSERT_EQ(vrtest::run("rm -rf " + tmp + " && mkdir -p " + tmp), 0);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace here: " << strerror(errno);
    ASSERT_EQ(mount("tmpfs", tmp.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k,mode=0755"), 0)
        << strerror(errno);
    // The filler takes every block, then gives back leave bytes (in pages).
    auto fill = [&](long leave) {
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ASSERT_GE(fd, 0);
        static const char block[4096] = {0};
        while (write(fd, block, sizeof block) > 0) {
        }
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        ASSERT_EQ(ftruncate(fd, st.st_size > leave ? st.st_size - leave : 0), 0);
        close(fd);
    };
    // The daemon's listing must not show the filler: it stands in /tmp.
    full_file_system_run({fill, [&] { unlink(filler.c_str()); }});
    umount2(tmp.c_str(), MNT_DETACH);
}

}  // namespace
