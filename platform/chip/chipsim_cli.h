// The chip stand-in program's entry, callable from tests.
#pragma once
#include <string>

int chipsim_main(int argc, char **argv);
// Empty when the observation and navigation files cover the same time (an
// ephemeris within 2 h of the observations) or either cannot be read or
// holds nothing; else the one line saying that they do not.
std::string chipsim_coverage(const std::string &obs_path, const std::string &nav_path);
