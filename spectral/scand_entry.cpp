#include "scand_intern.h"

int main(int argc, char** argv) {
    scand_platform_init();
    return scand_run(argc, argv);
}
