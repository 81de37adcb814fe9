// Scan grid of vornspecd: tone map, scan channels, ST bins and LT points,
// and the statistics arrays sized by the grid.
#pragma once
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "scand.h"

#define SNG_TONES 5000
#define SNG_MAX_RECORDS 1000
#define SNG_BASE_5GHZ 48000000u
#define SNG_BASE_2GHZ 23000000u

// Grid from a mode answer and the regdomain output; the number of channel
// records accepted (0: no grid).
int sng_build(struct spectral_context* ctx, const char* mode_answer, FILE* regdomain);

// The LT points labelled lo to hi (100 Hz units, both included): the
// first in *first, one past the last in *end; their number.
int sng_lt_points(const struct spectral_context* ctx, int64_t lo, int64_t hi, int* first, int* end);

// fft_bins of a mode word ("11NAHT20", ...), 0 when unknown.
uint32_t sng_mode_bins(const char* mode);

// The mode word from the text of `iwpriv <vap> get_mode`: field 2 of the
// first line holding "get_mode" split at ':', first word. Empty when none.
void sng_mode_word(const char* text, char* word, size_t size);

// An interface name that can be handed to a command: 1 to 15 characters
// of [A-Za-z0-9._-].
int sng_ifname_ok(const char* name);

// Runs argv[0] (PATH search, no shell) with its standard output read
// through the returned stream; *pid for scan_exec_close. nullptr on failure.
FILE* scan_exec_read(char* const argv[], pid_t* pid);
// Closes the stream and reaps the child; its exit status or -1.
int scan_exec_close(FILE* f, pid_t pid);
