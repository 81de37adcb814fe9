#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "lumatra.h"
#include "regfile.h"
#include "scanparser.h"
#include "webping.h"
#include "webtools.h"

const struct webtools_program webtools_programs[] = {
    {"ipscan.cgi", ipscan_cgi},
    {"webping", webping_main},
    {"scanparser", scanparser_main},
    {"lumatra.cgi", lumatra_cgi},
    {"brmacs.cgi", brmacs_cgi},
    {nullptr, nullptr},
};

int webtools_dispatch(int argc, char** argv) {
    // Before anything is opened: a file or socket on a closed standard
    // stream's number would take the page or the messages meant for it.
    if (fill_standard_streams() != 0) {
        fprintf(stderr, "webtools: cannot open /dev/null on a closed standard stream: %s\n", strerror(errno));
        return 255;
    }
    if (argc < 1 || !argv[0])
        return 0;
    const char* name = strrchr(argv[0], '/');
    name = name ? name + 1 : argv[0];
    for (const struct webtools_program* p = webtools_programs; p->name; p++)
        if (strcmp(name, p->name) == 0)
            return p->entry(argc, argv);
    return 0;
}
