// Prints a listing: netlist_probe brmacs | ipscan
#include <stdio.h>
#include <string.h>

#include "netlist.h"

int main(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "brmacs") == 0) {
        netlist_send_brmacs(stdout);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "ipscan") == 0) {
        netlist_send_ipscan(stdout);
        return 0;
    }
    fprintf(stderr, "usage: netlist_probe brmacs|ipscan\n");
    return 2;
}
