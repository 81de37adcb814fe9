// Chip stand-in program: chipsim [-k 2710|2700] [-g] [-b] [-l LINK] [-r GPIO]
// Makes a pseudo-terminal, links LINK to its slave side (or prints the
// path), answers as the chip and prints what happens until stopped. -b: the
// chip is booted already and speaks only the chip link.
//
// A pseudo-terminal has no modem lines, so the chip's reset line can be a
// GPIO device instead: -r links GPIO to a second pseudo-terminal (raw) that
// takes the daemon's GPIO writes of method 0 ("0" low, "1" high; "2"/"3"
// for the second GPIO).
// The reset input is active low: the chip is held in reset while the line is
// low and starts again when it goes high.
//
// Real data: -o OBS -n NAV (RINEX 2, GPS) make the chip replay them: with
// -q FILE it writes the messages as a ".qbp" log for playback and ends;
// otherwise, once the link is up, it sends them paced by the wall clock (-x
// speed-up, default 1; a stand-in stopped by SIGSTOP goes on where it was
// after SIGCONT, as a chip that froze); its clock read 0x070B, holding the data's time, goes
// out whenever the host's navigation starts and can take it
// (chipsim_link_clock_reads) instead of once as the link comes up, and its
// hardware data go out with every epoch until then; the pulses of the
// host's PPS command are acknowledged before each track epoch. -s keeps the real
// epochs only (no 1 Hz epochs in
// between), -c 16 sends 16-channel track messages, -w S withholds the
// navigation subframes (0x0202, 0x0203) of the first S seconds after the
// first real epoch (a negative S: all of them). Numbers are checked: -k 2710
// or 2700, -c 12 or 16, -x 0.001 to 1000, -w -86400 to 86400; a bad value,
// an unknown option or a stray word ends the program with one line (status
// 2), and files that do not cover the same time with another (status 1).
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "chip_replay.h"
#include "chipsim.h"
#include "chipsim_cli.h"
#include "rinex_nav.h"
#include "rinex_obs.h"
#include <time.h>

static volatile sig_atomic_t s_stop;
static void on_signal(int) { s_stop = 1; }

// Reads what the daemon wrote to the GPIO line; a rising edge resets the chip.
static void watch_gpio(int fd, CHIPSIM *sim, int *level)
{
    char b[64];
    ssize_t n;
    while ((n = read(fd, b, sizeof b)) > 0) {
        for (ssize_t i = 0; i < n; i++) {
            if (b[i] < '0' || b[i] > '3') continue;
            int v = (b[i] - '0') & 1;
            printf("chipsim: gpio %c\n", b[i]);
            if (*level == 0 && v == 1) chipsim_reset(sim);
            *level = v;
        }
    }
}

// A raw pseudo-terminal linked at path, the GPIO device: its master side
// (non-blocking) is returned, its slave side stays open in *slave so that
// the settings hold and the master never reads a hang-up. -1 on failure.
static int gpio_line(const char *path, int *slave)
{
    *slave = -1;
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0) return -1;
    const char *name = grantpt(m) == 0 && unlockpt(m) == 0 ? ptsname(m) : nullptr;
    int s = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    struct termios t;
    bool ok = s >= 0 && tcgetattr(s, &t) == 0;
    if (ok) {
        cfmakeraw(&t);
        ok = tcsetattr(s, TCSANOW, &t) == 0 && fcntl(m, F_SETFL, O_NONBLOCK) == 0;
    }
    unlink(path);
    if (!ok || symlink(name, path) != 0) {
        if (s >= 0) close(s);
        close(m);
        return -1;
    }
    *slave = s;
    return m;
}

// A number argument of an option: an optional "-" (when lo is below 0),
// decimal digits and, with real, a fraction; within lo to hi. Otherwise the
// one line naming the option, and false.
static bool option_number(int opt, const char *text, double lo, double hi, bool real, double *out)
{
    const char *s = text;
    if (*s == '-' && lo < 0) s++;
    const char *digits = s;
    while (*s >= '0' && *s <= '9') s++;
    bool ok = s > digits;
    if (ok && real && *s == '.') {
        const char *frac = ++s;
        while (*s >= '0' && *s <= '9') s++;
        ok = s > frac;
    }
    double v = ok && !*s ? strtod(text, nullptr) : 0;
    if (!ok || *s || v < lo || v > hi) {
        fprintf(stderr, "chipsim: invalid value '%s' for -%c (%s %g to %g)\n", text, opt,
                real ? "a number" : "a whole number", lo, hi);
        return false;
    }
    *out = v;
    return true;
}

// An argument that is one of two numbers, written as they are.
static bool option_choice(int opt, const char *text, int a, int b, int *out)
{
    if (std::to_string(a) == text || std::to_string(b) == text) {
        *out = atoi(text);
        return true;
    }
    fprintf(stderr, "chipsim: invalid value '%s' for -%c (%d or %d)\n", text, opt, a, b);
    return false;
}

static std::string gps_minute(double t)
{
    time_t u = (time_t)315964800 + (time_t)t;   // GPS epoch 1980-01-06 in Unix time
    struct tm tm;
    char b[32];
    gmtime_r(&u, &tm);
    strftime(b, sizeof b, "%Y-%m-%d %H:%M", &tm);
    return b;
}

std::string chipsim_coverage(const std::string &obs_path, const std::string &nav_path)
{
    vr_gnss::RinexObsFile obs;
    vr_gnss::RinexNavFile nav;
    std::string why;
    if (!vr_gnss::ReadRinexObs(obs_path, &obs, &why) || !vr_gnss::ReadRinexNav(nav_path, &nav, &why)) return "";
    std::vector<double> o, n;
    for (const vr_gnss::RinexObsEpoch &e : obs.epochs)
        if (e.flag <= 1) o.push_back(e.week * 604800.0 + e.sow);
    for (const vr_gnss::RinexEph &e : nav.eph) {
        int week = 0;
        double sow = vr_gnss::GpsSecondsOfWeek(e.year, e.month, e.day, e.hour, e.minute, e.second, &week);
        n.push_back(week * 604800.0 + sow);
    }
    if (o.empty() || n.empty()) return "";
    const double first = *std::min_element(o.begin(), o.end()), last = *std::max_element(o.begin(), o.end());
    for (double t : n)
        if (t >= first - 7200 && t <= last + 7200) return "";
    return obs_path + " (" + gps_minute(first) + " to " + gps_minute(last) + " GPS) and " + nav_path +
           " (ephemerides " + gps_minute(*std::min_element(n.begin(), n.end())) + " to " +
           gps_minute(*std::max_element(n.begin(), n.end())) + " GPS) do not cover the same time";
}

int chipsim_main(int argc, char **argv)
{
    CHIPSIM_CONFIG cfg = {2710, 0, nullptr, 0, 0};
    const char *link = nullptr;
    const char *gpio = nullptr;
    int booted = 0;
    int opt;
    const char *obs = nullptr, *nav = nullptr, *qbp = nullptr;
    double speed = 1.0;
    double withhold = 0;
    bool withholding = false;
    chip_replay::Options ro;
    optind = 1;
    opterr = 0;
    while ((opt = getopt(argc, argv, ":k:gbl:r:o:n:q:x:sc:w:")) != -1) {
        if (opt == 'o') obs = optarg;
        else if (opt == 'n') nav = optarg;
        else if (opt == 'q') qbp = optarg;
        else if (opt == 'x') {
            // A speed-up of the data's pace.
            if (!option_number(opt, optarg, 0.001, 1000, true, &speed)) return 2;
        }
        else if (opt == 's') ro.dense = false;
        else if (opt == 'w') {
            // Seconds after the first epoch, up to a day of data; below 0: all.
            if (!option_number(opt, optarg, -86400, 86400, true, &withhold)) return 2;
            withholding = true;
        }
        else if (opt == 'c') {
            if (!option_choice(opt, optarg, 12, 16, &ro.channels)) return 2;
        }
        else if (opt == 'k') {
            int kind = 0;
            if (!option_choice(opt, optarg, 2710, 2700, &kind)) return 2;
            cfg.kind = kind;
        }
        else if (opt == 'g') cfg.gsm26 = 1;
        else if (opt == 'b') booted = 1;
        else if (opt == 'l') link = optarg;
        else if (opt == 'r') gpio = optarg;
        else if (opt == ':') {
            fprintf(stderr, "chipsim: option -%c needs an argument\n", optopt);
            return 2;
        }
        else {
            // A long option: its whole word is still at optind.
            std::string name = std::string("-") + (char)optopt;
            if (optopt == '-' && optind < argc && !strncmp(argv[optind], "--", 2)) name = argv[optind];
            fprintf(stderr, "chipsim: unknown option '%s' (usage: chipsim [-k 2710|2700] [-g] [-b] [-l link] "
                            "[-r gpio] [-o obs -n nav [-q log.qbp] [-x speed] [-s] [-c 12|16] [-w seconds]])\n",
                    name.c_str());
            return 2;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "chipsim: unexpected argument '%s'\n", argv[optind]);
        return 2;
    }
    chip_replay::Plan plan;
    if (obs || nav) {
        std::string why;
        if (!obs || !nav) {
            fprintf(stderr, "chipsim: -o and -n go together\n");
            return 2;
        }
        why = chipsim_coverage(obs, nav);
        if (!why.empty()) {
            fprintf(stderr, "chipsim: %s\n", why.c_str());
            return 1;
        }
        if (!chip_replay::BuildPlan(obs, nav, ro, &plan, &why)) {
            fprintf(stderr, "chipsim: %s\n", why.c_str());
            return 1;
        }
        if (withholding) {
            // Subframes before the first real epoch + S seconds are dropped.
            uint32_t first = 0;
            bool seen = false;
            for (const chip_replay::Msg& m : plan.msgs)
                if (m.real && !seen) {
                    first = m.time_ms;
                    seen = true;
                }
            std::vector<chip_replay::Msg> kept;
            size_t dropped = 0;
            for (chip_replay::Msg& m : plan.msgs) {
                const bool nav = !m.words.empty() && (m.words[0] == 0x0202 || m.words[0] == 0x0203);
                if (nav && (withhold < 0 || m.time_ms < first + withhold * 1000.0)) {
                    dropped++;
                    continue;
                }
                kept.push_back(std::move(m));
            }
            plan.msgs.swap(kept);
            plan.subframes -= dropped < plan.subframes ? dropped : plan.subframes;
            printf("chipsim: withheld %zu subframes\n", dropped);
        }
        printf("chipsim: replay of %zu real epochs, %zu track messages, %zu subframes, PRNs",
               plan.real_epochs, plan.tracks, plan.subframes);
        for (int p : plan.prns) printf(" %d", p);
        printf("; week %d, first epoch at %.3f s\n", plan.week, plan.first_tow_s);
        if (qbp) {
            if (!chip_replay::WriteQbp(qbp, plan, &why)) {
                fprintf(stderr, "chipsim: %s\n", why.c_str());
                return 1;
            }
            printf("chipsim: wrote %zu records to %s\n", plan.msgs.size(), qbp);
            return 0;
        }
    }
    int gpioFd = -1, gpioSlave = -1;
    if (gpio && (gpioFd = gpio_line(gpio, &gpioSlave)) < 0) {
        perror("chipsim: gpio");
        return 1;
    }
    CHIPSIM *sim = booted ? chipsim_start_linked(&cfg) : chipsim_start(&cfg);
    if (!sim) {
        perror("chipsim: pseudo-terminal");
        return 1;
    }
    if (link) {
        unlink(link);
        if (symlink(chipsim_path(sim), link) != 0) {
            perror("chipsim: link");
            chipsim_stop(sim);
            return 1;
        }
    }
    printf("chipsim: CV%d on %s\n", (int)cfg.kind, link ? link : chipsim_path(sim));
    if (gpio) printf("chipsim: reset line (active low) on %s\n", gpio);
    fflush(stdout);
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    size_t shown = 0;
    int level = 1;
    // Live replay: the chip's messages after its own start notice (the
    // version section is the storage's), each at its time / speed after the
    // link came up; a stop holds them, a sleep skips its length of data.
    size_t next = 0;
    double t0 = -1, heldAt = 0, skipTo = 0;
    bool sleeping = false;
    auto now = []() {
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return (double)t.tv_sec + t.tv_nsec * 1e-9;
    };
    while (next < plan.msgs.size() &&
           (plan.msgs[next].words[0] == 0x0809 || plan.msgs[next].words[0] == 0x0409))
        next++;
    // The clock read goes out whenever the host's navigation starts (its
    // request for the chip's stored data), with the data's time of the last
    // epoch sent.
    uint32_t lastEpoch = plan.msgs.empty() ? 0 : plan.msgs[0].epoch_ms;
    double lastLoop = now();
    while (!s_stop) {
        usleep(next < plan.msgs.size() ? 2000 : 20000);
        // A stand-in that was stopped (SIGSTOP) goes on where it was, as a
        // chip that froze: the time it lost moves its timeline on.
        const double loop = now();
        if (loop - lastLoop > 1.0) {
            if (heldAt != 0) heldAt += loop - lastLoop;
            else if (t0 >= 0) t0 += loop - lastLoop;
        }
        lastLoop = loop;
        uint32_t sleepMs = 0;
        int running = next < plan.msgs.size() ? chipsim_link_running(sim, &sleepMs) : 0;
        if (next < plan.msgs.size() && t0 < 0 && running) t0 = now();
        if (t0 >= 0 && next < plan.msgs.size()) {
            const double base = plan.msgs[next].time_ms;
            if (sleepMs) {
                sleeping = true;
                skipTo = base + sleepMs;
            }
            if (!running && !sleeping && heldAt == 0) heldAt = now();
            if (running && heldAt != 0) {   // started again: shift the timeline
                t0 += now() - heldAt;
                heldAt = 0;
            }
            if (sleeping) {
                while (next < plan.msgs.size() && plan.msgs[next].time_ms < skipTo) next++;
                if (next < plan.msgs.size()) lastEpoch = plan.msgs[next].epoch_ms;
                t0 = now() - (skipTo - plan.msgs[0].time_ms) / 1000.0 / speed;
                sleeping = false;
                chipsim_link_wake(sim);
                running = 1;
            }
            for (int k = chipsim_link_clock_reads(sim); k > 0; k--) {
                std::vector<uint16_t> w = chip_replay::ToLinkWords(chip_replay::ClockRead(plan, lastEpoch));
                chipsim_link_send(sim, w.data(), (uint32_t)w.size());
            }
            while (running && next < plan.msgs.size() &&
                   now() - t0 >= (plan.msgs[next].time_ms - plan.msgs[0].time_ms) / 1000.0 / speed) {
                const chip_replay::Msg &m = plan.msgs[next++];
                if (m.words[0] == 0x070B) continue;   // answered above instead
                // Until the host's navigation has shown it has the hardware
                // data (by asking for the stored data), it gets them again.
                if (m.words[0] == 0x0201 && !chipsim_link_nv_requested(sim)) chipsim_link_send_hw(sim);
                if (m.words[0] == 0x070D) continue;   // the live pulses answer the host's PPS commands
                if (m.words[0] == 0x0201) chipsim_link_pps(sim, m.epoch_ms);
                std::vector<uint16_t> w = chip_replay::ToLinkWords(m.words);
                if (!w.empty()) chipsim_link_send(sim, w.data(), (uint32_t)w.size());
                lastEpoch = m.epoch_ms;
            }
        }
        if (gpioFd >= 0) watch_gpio(gpioFd, sim, &level);
        std::vector<std::string> ev = chipsim_events(sim);
        for (; shown < ev.size(); shown++) printf("chipsim: %s\n", ev[shown].c_str());
        fflush(stdout);
    }
    if (link) unlink(link);
    if (gpio) {
        close(gpioFd);
        close(gpioSlave);
        unlink(gpio);
    }
    chipsim_stop(sim);
    return 0;
}
