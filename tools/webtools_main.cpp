/*
 * Checks the root first; if it is refused, no program runs.
 */
#include <stdio.h>

#include "rootpath.h"
#include "webtools.h"

int main(int argc, char** argv) {
    if (vorn_root_init() != 0) {
        fprintf(stderr, "%s\n", VORN_ROOT_REFUSED);
        return 255;
    }
    return webtools_dispatch(argc, argv);
}
