#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "regfile.h"
#include "scand_intern.h"

int main(int argc, char** argv) {
    // Before anything is opened: a socket on a closed standard stream's
    // number would be written into as the log.
    if (fill_standard_streams() != 0) {
        fprintf(stderr, "vornspecd: cannot open /dev/null on a closed standard stream: %s\n",
                strerror(errno));
        return 1;
    }
    // A client or a reader of the log that went away must not end the
    // daemon unheard: its write fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    scand_platform_init();
    return scand_run(argc, argv);
}
