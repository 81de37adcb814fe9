#include "chipsim_cli.h"

int main(int argc, char **argv) { return chipsim_main(argc, argv); }
