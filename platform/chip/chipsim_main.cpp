// Chip stand-in program: chipsim [-k 2710|2700] [-g] [-b] [-l LINK] [-r GPIO]
// Makes a pseudo-terminal, links LINK to its slave side (or prints the
// path), answers as the chip and prints what happens until stopped. -b: the
// chip is booted already and speaks only the chip link.
//
// A pseudo-terminal has no modem lines, so the chip's reset line can be a
// GPIO device instead: -r makes a named pipe at GPIO that takes the daemon's
// GPIO writes of method 0 ("0" low, "1" high; "2"/"3" for the second GPIO).
// The reset input is active low: the chip is held in reset while the line is
// low and starts again when it goes high.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "chipsim.h"

static volatile sig_atomic_t s_stop;
static void on_signal(int) { s_stop = 1; }

// Reads what the daemon wrote to the GPIO pipe; a rising edge resets the chip.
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

int main(int argc, char **argv)
{
    CHIPSIM_CONFIG cfg = {2710, 0, nullptr, 0, 0};
    const char *link = nullptr;
    const char *gpio = nullptr;
    int booted = 0;
    int opt;
    while ((opt = getopt(argc, argv, "k:gbl:r:")) != -1) {
        if (opt == 'k') cfg.kind = atoi(optarg);
        else if (opt == 'g') cfg.gsm26 = 1;
        else if (opt == 'b') booted = 1;
        else if (opt == 'l') link = optarg;
        else if (opt == 'r') gpio = optarg;
        else {
            fprintf(stderr, "usage: chipsim [-k 2710|2700] [-g] [-b] [-l link] [-r gpio]\n");
            return 2;
        }
    }
    int gpioFd = -1;
    if (gpio) {
        unlink(gpio);
        if (mkfifo(gpio, 0600) != 0 ||
            (gpioFd = open(gpio, O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
            perror("chipsim: gpio");
            return 1;
        }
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
    while (!s_stop) {
        usleep(20000);
        if (gpioFd >= 0) watch_gpio(gpioFd, sim, &level);
        std::vector<std::string> ev = chipsim_events(sim);
        for (; shown < ev.size(); shown++) printf("chipsim: %s\n", ev[shown].c_str());
        fflush(stdout);
    }
    if (link) unlink(link);
    if (gpio) {
        close(gpioFd);
        unlink(gpio);
    }
    chipsim_stop(sim);
    return 0;
}
