/*
 * Runs hexwords_main as a program; its -1 becomes exit status 255.
 */
#include "hexwords.h"

int main(int argc, char** argv) { return hexwords_main(argc, argv); }
