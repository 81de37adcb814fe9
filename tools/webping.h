// "webping": one ICMP echo request to an IPv4 address (possibly a broadcast
// address) and one line per matching reply within 800 ms.
#pragma once
#include <stddef.h>
#include <stdint.h>

#define WEBPING_DEFAULT_SIZE 56
#define WEBPING_MIN_SIZE 28
#define WEBPING_MAX_SIZE 65507
#define WEBPING_WAIT_US 800000

// Clock of the send and receive stamps (seconds, microseconds); tests may
// replace it.
typedef void (*webping_clock_fn)(uint32_t* sec, uint32_t* usec);
extern webping_clock_fn webping_clock;

// Internet checksum (RFC 1071) of len bytes taken as big-endian 16-bit
// words (an odd last byte is the high byte of a word); store it high byte
// first.
uint16_t webping_checksum(const uint8_t* data, size_t len);

// Fills a request of size bytes: random bytes from the seed, then type 8,
// code 0.
void webping_fill_request(uint8_t* req, size_t size, uint32_t seed);
// Sequence number + 1, send time at bytes 8-15, checksum at bytes 2-3.
void webping_stamp_request(uint8_t* req, size_t size, uint32_t sec, uint32_t usec);
// 1 when the received IPv4 packet is a reply to the request, else 0.
int webping_match_reply(const uint8_t* pkt, int32_t len, const uint8_t* req, size_t size);
// The reply line for a matching packet received at (sec, usec). Returns its
// length.
int webping_format_reply(char* out, size_t out_size, const uint8_t* pkt,
                         const uint8_t* req, uint32_t sec, uint32_t usec);

int webping_usage(const char* program, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int webping_main(int argc, char** argv);
