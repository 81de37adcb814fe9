#include <stdio.h>

#include "toolpath.h"
#include "webtools.h"

int main(int argc, char** argv) {
    if (tools_root_init() != 0) {
        fprintf(stderr, "VORN_ROOT is longer than %d characters: refused\n", TOOLS_ROOT_MAX);
        return 255;
    }
    return webtools_dispatch(argc, argv);
}
