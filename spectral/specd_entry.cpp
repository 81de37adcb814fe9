/*
 * Runs platform setup before specd_run, whose result becomes the exit status.
 */
#include "specd_intern.h"

int main(int argc, char** argv) {
    specd_platform_init();
    return specd_run(argc, argv);
}
