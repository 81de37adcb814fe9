// webtools: one program that answers by the name it is started under.
#pragma once

typedef int (*webtools_entry)(int argc, char** argv);

struct webtools_program {
    const char* name;
    webtools_entry entry;
};

// The program table, ended by an entry with a null name.
extern const struct webtools_program webtools_programs[];

// Runs the program named by argv[0] (the part after its last '/'); the
// result is the exit status. An unknown name does nothing and gives 0.
int webtools_dispatch(int argc, char** argv);

int ipscan_cgi(int argc, char** argv);
int brmacs_cgi(int argc, char** argv);
