// Chip stand-in program: chipsim [-k 2710|2700] [-g] [-l LINK]
// Makes a pseudo-terminal, links LINK to its slave side (or prints the
// path), answers as the chip and prints what happens until stopped.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "chipsim.h"

static volatile sig_atomic_t s_stop;
static void on_signal(int) { s_stop = 1; }

int main(int argc, char **argv)
{
    CHIPSIM_CONFIG cfg = {2710, 0, nullptr, 0, 0};
    const char *link = nullptr;
    int opt;
    while ((opt = getopt(argc, argv, "k:gl:")) != -1) {
        if (opt == 'k') cfg.kind = atoi(optarg);
        else if (opt == 'g') cfg.gsm26 = 1;
        else if (opt == 'l') link = optarg;
        else {
            fprintf(stderr, "usage: chipsim [-k 2710|2700] [-g] [-l link]\n");
            return 2;
        }
    }
    CHIPSIM *sim = chipsim_start(&cfg);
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
    fflush(stdout);
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    size_t shown = 0;
    while (!s_stop) {
        usleep(50000);
        std::vector<std::string> ev = chipsim_events(sim);
        for (; shown < ev.size(); shown++) printf("chipsim: %s\n", ev[shown].c_str());
        fflush(stdout);
    }
    if (link) unlink(link);
    chipsim_stop(sim);
    return 0;
}
