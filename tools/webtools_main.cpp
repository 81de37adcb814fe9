#include "toolpath.h"
#include "webtools.h"

int main(int argc, char** argv) {
    tools_root_init();
    return webtools_dispatch(argc, argv);
}
