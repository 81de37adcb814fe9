// "ipscan.cgi" and "brmacs.cgi": the network listings behind a CGI header.
#include <stdio.h>

#include "netlist.h"
#include "rootpath.h"
#include "webtools.h"

// The empty line ends the CGI header, so it has to go out before the page on the same stream.
static void print_ip_list_cgi(const struct ip_pool* pool) {
    fputs("Content-Type: text/html\r\n\r\n", stdout);
    html_output_to(stdout, pool);
}

int ipscan_cgi(int argc, char** argv) {
    (void)argc;
    (void)argv;
    struct ip_pool pool = {nullptr, 0, 0};
    // The scan comes before the header, so a refused root returns -1 without this function having
    // begun a page.
    if (netlist_ipscan(&pool) != 0) {
        fprintf(stderr, "%s\n", VORN_ROOT_REFUSED);
        return -1;
    }
    print_ip_list_cgi(&pool);
    fflush(stdout);
    ip_pool_free(&pool);
    return 0;
}

int brmacs_cgi(int argc, char** argv) {
    (void)argc;
    (void)argv;
    struct bridge_record* bridges = nullptr;
    read_bridge_fdb(&bridges);
    fputs("Content-Type: application/json\r\n\r\n", stdout);
    brmacs_write(stdout, bridges);
    fflush(stdout);
    // The list is freed only after brmacs_write has used it.
    free_bridge_fdb(bridges);
    return 0;
}
