/*
 * Sends one ICMP echo request over a raw socket and prints a line for each matching reply until a
 * timer ends the process. webping_main checks the arguments, prepares socket and signal handler,
 * fills and sends the request, then starts the timer and enters the receive loop, which does not
 * return. The request buffer stays unchanged after sending, because replies are matched against
 * its identifier and sequence number and timed from the send time in it. The count of printed
 * replies is shared with the timer handler, which turns it into the exit status.
 */
#include "webping.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "logtext.h"
#include "numscan.h"

// The monotonic clock is not moved when the system time is set, so a difference of two stamps
// stays an elapsed time.
static void webping_monotonic(uint32_t* sec, uint32_t* usec) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    *sec = (uint32_t)ts.tv_sec;
    *usec = (uint32_t)(ts.tv_nsec / 1000);
}

webping_clock_fn webping_clock = webping_monotonic;

// Replies printed so far; read by the timer handler.
static volatile sig_atomic_t webping_replies;

uint16_t webping_checksum(const uint8_t* data, size_t len) {
    uint32_t sum = 0;
    size_t i = 0;
    // A 32-bit sum is wide enough: the largest request has 32754 words, which add up to less than
    // 2^31.
    for (; i + 1 < len; i += 2)
        sum += (uint32_t)(data[i] << 8 | data[i + 1]);
    if (i < len)
        sum += (uint32_t)data[i] << 8;
    // Repeated because a fold can carry again: 1ffff becomes 10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)~sum;
}

void webping_fill_request(uint8_t* req, size_t size, uint32_t seed) {
    srand(seed);
    // The random bytes also supply the identifier and the starting sequence number, by which
    // replies are later told apart from those to other pings.
    for (size_t i = 0; i < size; i++)
        req[i] = (uint8_t)(rand() & 0xFF);
    req[0] = 8;
    req[1] = 0;
}

static void put_native32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
static uint32_t get_native32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Needs at least 16 bytes. The checksum comes last because it covers all the fields set before it.
void webping_stamp_request(uint8_t* req, size_t size, uint32_t sec, uint32_t usec) {
    uint16_t seq = (uint16_t)(req[6] << 8 | req[7]);
    seq = (uint16_t)(seq + 1);
    req[6] = (uint8_t)(seq >> 8);
    req[7] = (uint8_t)seq;
    // The send time is read back only by this process: machine order.
    put_native32(req + 8, sec);
    put_native32(req + 12, usec);
    // The checksum field counts as zero while summing; an old value left here would spoil the
    // result.
    req[2] = 0;
    req[3] = 0;
    uint16_t sum = webping_checksum(req, size);
    req[2] = (uint8_t)(sum >> 8);
    req[3] = (uint8_t)sum;
}

int webping_match_reply(const uint8_t* pkt, int32_t len, const uint8_t* req, size_t size) {
    // A shorter packet cannot hold an IPv4 header; this check comes before the first read of pkt.
    if (len <= 0 || len < 20)
        return 0;
    // The low half of the first byte counts 32-bit words: 5 gives 20 bytes, 15 gives 60.
    int32_t hdr = (pkt[0] & 0x0F) * 4;
    if ((int64_t)len != (int64_t)hdr + (int64_t)size)
        return 0;
    // Type 0 is an echo reply. Our own request, seen on loopback, has type 8 and stops here.
    if (pkt[hdr] != 0)
        return 0;
    // Bytes 4-7 are the identifier and sequence number, which a reply carries back unchanged.
    return memcmp(pkt + hdr + 4, req + 4, 4) == 0;
}

int webping_format_reply(char* out, size_t out_size, const uint8_t* pkt,
                         const uint8_t* req, uint32_t sec, uint32_t usec) {
    // The send time comes from our request, not from the packet. Signed 64-bit values let the
    // microseconds go negative before the borrow.
    int64_t dsec = (int64_t)sec - (int64_t)get_native32(req + 8);
    int64_t dusec = (int64_t)usec - (int64_t)get_native32(req + 12);
    // One borrow is enough, as both microsecond values are below 1000000.
    if (dusec < 0) {
        dsec -= 1;
        dusec += 1000000;
    }
    long ms = (long)(dsec * 1000 + dusec / 1000);
    long hundredths = (long)((dusec % 1000) / 10);
    return snprintf(out, out_size, "%hhu.%hhu.%hhu.%hhu|%ld.%02ld|%d\n", pkt[12], pkt[13],
                    pkt[14], pkt[15], ms, hundredths, (int)pkt[8]);
}

int webping_usage(const char* program, const char* format, ...) {
    if (format) {
        va_list ap;
        va_start(ap, format);
        vprintf(format, ap);
        va_end(ap);
    }
    printf("Web ping utility v0.1\n"
           "Sends one ICMP echo request and lists the replies received within 800 ms.\n");
    // The copy is ours to free. If it is null, the fixed name is printed instead, and free accepts
    // null.
    char* shown = log_escape_dup(program, strlen(program));
    printf("Usage: %s [options] <ip_address>\n\t-s <bytes>\t\tnumber of data bytes to be "
           "sent; default: %d\n\t-h\t\t\tdisplay this help and exit.\n",
           shown ? shown : "webping", WEBPING_DEFAULT_SIZE);
    free(shown);
    fflush(stdout);
    // A message means an error, -1; a null format is a plain request for help, 0.
    return format ? -1 : 0;
}

// The normal end of a run once the request is sent: status 0 if a reply was printed, otherwise
// 252, the low byte of -4.
static void on_ping_timeout(int sig) {
    (void)sig;
    // Reply lines are written with write(2) as they arrive: nothing is left
    // in a buffer, and _exit is safe here.
    _exit(webping_replies != 0 ? 0 : (-4 & 0xFF));
}

static int write_all(int fd, const char* text, size_t n) {
    while (n > 0) {
        // write may take only part of the text, so the loop goes on from where it stopped; an
        // interrupted call is repeated.
        ssize_t w = write(fd, text, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        text += w;
        n -= (size_t)w;
    }
    return 0;
}

static int send_echo_request(int sock, uint8_t* req, size_t size, struct in_addr to) {
    uint32_t sec, usec;
    // The clock is read just before sending, so preparing the request is not counted in the reply
    // time.
    webping_clock(&sec, &usec);
    webping_stamp_request(req, size, sec, usec);
    struct sockaddr_in dst;
    memset(&dst, 0, sizeof dst);
    dst.sin_family = AF_INET;
    dst.sin_addr = to;
    ssize_t n = sendto(sock, req, size, 0, (struct sockaddr*)&dst, sizeof dst);
    return n > 0 ? 0 : -1;
}

static void receive_echo_replies(int sock, const uint8_t* req, size_t size) {
    // A raw IPv4 socket delivers the IP header too, which is at most 60 bytes.
    size_t buf_size = size + 60;
    uint8_t* buf = (uint8_t*)malloc(buf_size);
    if (!buf) {
        // Without a buffer no reply can be read, so wait for the timer to end the process with the
        // no-reply status.
        for (;;)
            pause();
    }
    for (;;) {
        ssize_t n = recv(sock, buf, buf_size, 0);
        uint32_t sec, usec;
        // Read before the packet is examined, so matching and formatting do not add to the time
        // shown.
        webping_clock(&sec, &usec);
        if (n <= 0 || !webping_match_reply(buf, (int32_t)n, req, size))
            continue;
        char line[96];
        int len = webping_format_reply(line, sizeof line, buf, req, sec, usec);
        // Counted only once the whole line is written, so status 0 means that a line went out.
        if (len > 0 && write_all(STDOUT_FILENO, line, (size_t)len) == 0)
            webping_replies = webping_replies + 1;
    }
}

int webping_main(int argc, char** argv) {
    const char* program = argc > 0 && argv[0] ? argv[0] : "webping";
    int32_t size = WEBPING_DEFAULT_SIZE;
    int opt;

    // getopt keeps its position in a global; resetting it lets webping_main run more than once in
    // a process.
    optind = 1;
    opterr = 0;
    // The leading colon makes getopt return ':' for a missing argument, apart from '?' for an
    // unknown option.
    while ((opt = getopt(argc, argv, ":s:h")) != -1) {
        switch (opt) {
        case 's':
            // Zero is below the minimum, so an argument from which no number is stored is refused
            // and the default is not used.
            size = 0;
            scan_i32(optarg, &size);
            if (size < WEBPING_MIN_SIZE || size > WEBPING_MAX_SIZE)
                return webping_usage(program,
                                     "Invalid packet size. Allowed values [%d-%d].\n",
                                     WEBPING_MIN_SIZE, WEBPING_MAX_SIZE);
            break;
        case 'h':
            return webping_usage(program, nullptr);
        case ':':
        default: {
            // The option's byte as a text of one whole line.
            const char byte[2] = {(char)optopt, 0};
            char shown[8];
            log_escape(byte, 1, shown, sizeof shown);
            return webping_usage(program, opt == ':' ? "Option '%s' requires an argument.\n" : "Unknown option: %s\n",
                                 shown);
        }
        }
    }
    if (optind >= argc)
        return webping_usage(program, "No IP address specified.\n");
    struct in_addr to;
    if (inet_pton(AF_INET, argv[optind], &to) != 1)
        return webping_usage(program, "Invalid IP address specified.\n");

    int sock = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (sock < 0)
        return -2;
    int on = 1;
    // Without this option the system refuses to send to a broadcast address.
    setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    // Extra room because a broadcast can bring many replies at once; for 56 bytes this asks for
    // 7280.
    int rcvbuf = (size + 3584) * 2;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_ping_timeout;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    // A blocked timer signal inherited from the caller would never end us.
    sigset_t alarm_set;
    sigemptyset(&alarm_set);
    sigaddset(&alarm_set, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm_set, nullptr);

    uint8_t* req = (uint8_t*)malloc((size_t)size);
    if (!req) {
        close(sock);
        return -3;
    }
    uint32_t sec, usec;
    struct timeval now;
    gettimeofday(&now, nullptr);
    sec = (uint32_t)now.tv_sec;
    usec = (uint32_t)now.tv_usec;
    webping_fill_request(req, (size_t)size, sec ^ usec);

    webping_replies = 0;
    // _exit in the timer handler does not flush stdio, so text still buffered has to go out now.
    fflush(stdout);
    if (send_echo_request(sock, req, (size_t)size, to) != 0) {
        free(req);
        close(sock);
        return -3;
    }

    struct itimerval timer;
    // The zero interval makes the timer fire once. It starts after the send, so the 800 ms are
    // spent waiting for replies.
    memset(&timer, 0, sizeof timer);
    timer.it_value.tv_sec = 0;
    timer.it_value.tv_usec = WEBPING_WAIT_US;
    setitimer(ITIMER_REAL, &timer, nullptr);

    receive_echo_replies(sock, req, (size_t)size);
    return 0;
}
