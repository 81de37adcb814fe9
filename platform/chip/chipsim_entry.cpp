#include <cstdio>

#include "chipsim_cli.h"
#include "regfile.h"

int main(int argc, char **argv)
{
    // Before anything is opened, so that no file lands on a closed standard
    // stream's number.
    if (fill_standard_streams() != 0) {
        fprintf(stderr, "chipsim: cannot open /dev/null on a closed standard stream\n");
        return 1;
    }
    return chipsim_main(argc, argv);
}
