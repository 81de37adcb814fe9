#include "specd_intern.h"

int main(int argc, char** argv) { return specd_run(argc, argv); }
