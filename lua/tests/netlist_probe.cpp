// Prints a listing: netlist_probe brmacs | ipscan
#include <stdio.h>
#include <string.h>

#include "netlist.h"
#include "rootpath.h"

// Prints the listing named by its single argument to stdout and exits 0, or 255 when the ipscan
// listing fails, or 2 when the argument is wrong.
int main(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "brmacs") == 0) {
        netlist_send_brmacs(stdout);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "ipscan") == 0) {
        if (netlist_send_ipscan(stdout) == 0)
            return 0;
        fprintf(stderr, "%s\n", VORN_ROOT_REFUSED);
        return 255;
    }
    fprintf(stderr, "usage: netlist_probe brmacs|ipscan\n");
    return 2;
}
