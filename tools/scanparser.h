// "scanparser": turns the text listing of a wireless site survey into JSON.
#pragma once
#include <stdint.h>
#include <stdio.h>

#define SCAN_LINE_SIZE 255

// One cell (access point). Sizes are the longest text kept plus one.
struct scan_cell {
    int32_t number;
    char mac[18];
    char essid[33];
    char mode[10];
    char frequency[11];
    char channel[5];
    char quality[6];
    char signal_level[9];
    char noise_level[9];
    char encryption[5];
    char group_cipher[8];
    int32_t pairwise_count;
    char pairwise_ciphers[256];
    int32_t auth_suite_count;
    char auth_suites[256];
    int32_t htcap;
    char hostname[64];
    char zemtor_ie[10];
    char zemtor_mode[10];
    char ieee_mode[10];
    char connected_clients[16];
    char max_clients[16];
    char scan_status[10];
    int32_t center1;
    int32_t chanbw;
};

// A line handler: 1 when it handled the line, 0 to let later handlers see it.
typedef int (*scan_line_handler)(const char* line, struct scan_cell* cell);

// Offers one line to the handler table; returns 1 when a handler took it.
int parse_scan_line(const char* line, struct scan_cell* cell);
// Reads the listing from in to its end and writes the document to out.
int parse_scan_stream(FILE* in, FILE* out);
// parse_scan_stream on standard input and output.
int parse_scan_output(void);
void print_scan_cell(FILE* out, const struct scan_cell* cell, int index);
// JSON-safe form of text: the text itself when nothing needs escaping,
// otherwise a shared area that the next call overwrites.
const char* escape_string(const char* text);

int scanparser_main(int argc, char** argv);
