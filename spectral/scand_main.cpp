// vornspecd: options, start-up, the select loop, client admission, the
// netlink intake and the signals. Handlers only raise flags; the loop
// runs the keep-alive, the sweep tick and the clean-up.
#include "scand.h"
#include "scand_intern.h"
#include "scan_grid.h"
#include "rootpath.h"
#include "logtext.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// A single select loop serves the listener, the netlink socket, a wake pipe and the clients with
// output pending. Signal handlers set a flag and write to the pipe; run_pending() does the work
// later in the loop, where stdio and malloc may be used. Samples go from receive_sample() to
// handle_sample(), and an alarm leads to scand_tick(). They share this one context, which
// scand_run() fills in a fixed order before looping: options, sockets, signals, grid, backup,
// scan.
struct spectral_context scand_ctx;

int scand_nl_proto = 17;
uint32_t scand_nl_kernel_port = 0;

static void real_now(struct timespec* ts) { clock_gettime(CLOCK_MONOTONIC, ts); }
// Monotonic time, so setting the system clock neither stretches nor cuts the intervals measured
// with it.
void (*scand_now)(struct timespec* ts) = real_now;

static volatile sig_atomic_t sig_alarm, sig_usr1, sig_end;
static int wake_pipe[2] = {-1, -1};

#define LOGP(fn, fmt, ...) printf("vornspecd: %s (%4d) : " fmt, fn, __LINE__, ##__VA_ARGS__)

// Whole seconds of one sweep plus one: 25 channels at 5000 us give 125000 / 1000000 = 0, so 1; at
// 50000 us they give 1 + 1 = 2. The added second keeps the result from being 0, which alarm()
// takes as a cancel. The product is 64-bit so it does not wrap.
uint32_t scand_alarm_period(void) {
    struct spectral_context* c = &scand_ctx;
    return (uint32_t)((uint64_t)c->scan_count * c->dwell_us / 1000000u) + 1;
}

static unsigned long long now_ms(void) {
    struct timespec ts;
    scand_now(&ts);
    return (unsigned long long)ts.tv_sec * 1000ull + (unsigned long long)ts.tv_nsec / 1000000ull;
}

// Returns 1 if the dwell time was not yet 5000 us, which tells the caller that the alarm period
// may have changed. It also restarts the ten seconds during which maybe_go_offline() does nothing.
int go_online(void) {
    struct spectral_context* c = &scand_ctx;
    puts("Going ONLINE");
    int changed = c->dwell_us != 5000;
    c->offline = 0;
    c->dwell_us = 5000;
    scand_now(&c->online_since);
    return changed;
}

void maybe_go_offline(void) {
    struct spectral_context* c = &scand_ctx;
    // A zero time stamp means no hold. Otherwise 9999 ms still returns and 10000 goes on, as does
    // a negative difference.
    if (c->online_since.tv_sec || c->online_since.tv_nsec) {
        struct timespec now;
        scand_now(&now);
        long long ms = (long long)(now.tv_sec - c->online_since.tv_sec) * 1000 +
                       (now.tv_nsec - c->online_since.tv_nsec) / 1000000;
        if (ms >= 0 && ms < 10000)
            return;
    }
    c->offline = 1;
    // Being offline does not slow the sweep by itself: the dwell rises to 50000 us only when the
    // long-term interval is above 60 s.
    c->dwell_us = c->lt_interval_s <= 60 ? 5000 : 50000;
    printf("Going OFFLINE (DWEL %dsec)\n", (int)scand_alarm_period());
}

// The flag is set before the byte is written, so the loop finds it once woken. The pipe does not
// block; if it is full, the bytes already in it wake the loop. errno is put back because the
// interrupted code may be about to read it.
static void on_signal(int sig) {
    if (sig == SIGALRM)
        sig_alarm = 1;
    else if (sig == SIGUSR1)
        sig_usr1 = 1;
    else if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP)
        sig_end = 1;
    else
        return;
    if (wake_pipe[1] >= 0) {
        int e = errno;
        ssize_t r = write(wake_pipe[1], "x", 1);
        (void)r;
        errno = e;
    }
}

// A failed call said in one whole line on standard error: what failed,
// then the reason, escaped.
static void report_errno(const char* what) {
    const char* why = strerror(errno);
    char shown[256];
    log_escape(why, strlen(why), shown, sizeof shown);
    fprintf(stderr, "%s: %s\n", what, shown);
}

// Makes the loopback listener and writes *fd_out on success alone, so a failure leaves the
// caller's -1 in place. It does not block, as a connection that vanishes between select and accept
// would otherwise hold up the loop.
static int init_inet_sockinfo(int* fd_out) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        report_errno("unable to open socket");
        return 0;
    }
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) {
        report_errno("socket option failed");
        close(fd);
        return 0;
    }
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(SCAND_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (struct sockaddr*)&a, sizeof a) < 0) {
        report_errno("bind error");
        close(fd);
        return 0;
    }
    if (listen(fd, 10) < 0) {
        report_errno("listen error");
        close(fd);
        return 0;
    }
    *fd_out = fd;
    return 1;
}

// Opens the socket that carries both the samples and the ioctls of diag(). Failure to create or
// bind returns 0, but a refused option ends the process, also when receive_sample() reopens the
// socket. The port id is the process id and can be bound only once, so an old socket must be
// closed first.
int init_nl_sockinfo(int* nl_fd) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, scand_nl_proto);
    if (fd < 0) {
        report_errno("netlink error");
        LOGP("init_nl_sockinfo", "netlink socket init fail\n");
        return 0;
    }
    int rcv = 512000, one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv) < 0) {
        report_errno("err : socket rxbuflen option failed");
        close(fd);
        exit(1);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one) < 0) {
        report_errno("err : socket out-of-bound option failed");
        close(fd);
        exit(1);
    }
    struct sockaddr_nl a;
    memset(&a, 0, sizeof a);
    a.nl_family = AF_NETLINK;
    a.nl_pid = (uint32_t)getpid();
    a.nl_groups = 1;
    if (bind(fd, (struct sockaddr*)&a, sizeof a) < 0) {
        report_errno("netlink bind error");
        close(fd);
        LOGP("init_nl_sockinfo", "netlink socket init fail\n");
        return 0;
    }
    *nl_fd = fd;
    LOGP("init_nl_sockinfo", "netlink socket init done\n");
    return 1;
}

static void usage(void) {
    static const char* const lines[] = {
        "vornspecd - usage: vornspecd [options]",
        "----------------------------------------------------",
        "a : 5 GHz band",
        "g : 2.4 GHz band (default)",
        "b <MHz> : lower band limit, 5101-5899 (5 GHz) or 2401-2484 (2.4 GHz);",
        "          other values give 5100 or 2400",
        "B <MHz> : upper band limit, 5101-5899 or 2401-2484;",
        "          other values give 5900 or 2485",
        "c <n> : traces of grid, push and quillora when not 0 (default 0)",
        "f <n> : frames to skip, 0-255 (default 10)",
        "m <n> : automatic frames, 0-255; only lowers the default 20",
        "s <n> : spectral scan period, 0-65535 (default 10)",
        "o <n> : power offset, 0-255 (default 5)",
        "i <name> : radio interface (default wifi1)",
        "j <name> : virtual interface (default lumatra1)",
        "n <s> : longest medium-term interval, 10-65535 seconds (default 60;",
        "        0 keeps the default, less than 10 gives 10)",
        "u <s> : longest long-term interval, 10-65535 seconds (default 3600;",
        "        0 keeps the default, less than 10 gives 10)",
        "w : wait until the virtual interface is up",
        "t, T : accepted, no effect",
        "h, H, --help : print this help message",
        "----------------------------------------------------",
    };
    for (const char* l : lines)
        puts(l);
}

// An argument as a message shows it: quoted and escaped, so the message
// stays one whole line; one longer than the buffer is cut, and says so.
static const char* shown_arg(const char* text) {
    static char buf[255 + LOG_SHOWN_EXTRA];
    return log_shown(text, strlen(text), '\'', 255, buf);
}

// A number argument: decimal digits only, at most max; else the one line
// naming the option, and 0.
static int option_number(int opt, const char* text, unsigned long max, unsigned long* out) {
    // Checking after each digit stops the number long before it could overflow. With max 255,
    // "2560" goes 2, 25, 256 and breaks with s still on the 6; the test below then refuses it, as
    // it does "-5" and "12x".
    unsigned long v = 0;
    const char* s = text;
    for (; *s >= '0' && *s <= '9'; s++) {
        v = v * 10 + (unsigned long)(*s - '0');
        if (v > max)
            break;
    }
    if (s == text || *s || v > max) {
        fprintf(stderr, "Invalid value %s for option -%c (a number 0 to %lu).\n", shown_arg(text), opt, max);
        return 0;
    }
    *out = v;
    return 1;
}

// Defaults go in first and options override them. The band limits are settled after the loop,
// because -a or -g may follow -b and -B.
int scand_parse_options(int argc, char** argv, int* wait_up) {
    struct spectral_context* c = &scand_ctx;
    c->band_5ghz = 0;
    c->logging = 0;
    c->ss_period_opt = 10;
    c->skip_frames_opt = 10;
    c->auto_frames_opt = 20;
    c->power_offset = 5;
    c->mt_max_s = 60;
    c->lt_max_s = 3600;
    strcpy(c->radio_name, "wifi1");
    strcpy(c->vap_name, "lumatra1");
    int bmin = -1, bmax = -1;
    *wait_up = 0;
    optind = 1;
    opterr = 0;
    int o;
    // The largest value of each number option.
    static const char num_opts[] = "bBcfmsonu";
    static const unsigned long num_max[] = {65535, 65535, 65535, 255, 255, 65535, 255, 65535, 65535};
    while ((o = getopt(argc, argv, ":ab:B:c:f:gHhi:j:m:o:s:Ttu:n:w")) != -1) {
        unsigned long v = 0;
        // Pairs with num_max by position: f is at index 3, so its limit is 255. The test o > 0 is
        // there because strchr() would also find the terminating zero.
        const char* k = o > 0 ? strchr(num_opts, o) : nullptr;
        if (k && !option_number(o, optarg, num_max[k - num_opts], &v))
            return 1;
        switch (o) {
        case 'a': c->band_5ghz = 1; break;
        case 'g': c->band_5ghz = 0; break;
        case 'b': bmin = (int)v; break;
        case 'B': bmax = (int)v; break;
        case 'c': c->logging = (uint16_t)v; break;
        case 'f': c->skip_frames_opt = (int)v; break;
        case 'm':
            // Keeps the smallest value seen: 30 leaves 20, 8 gives 8, and a later 12 still leaves
            // 8.
            if ((int)v < c->auto_frames_opt)
                c->auto_frames_opt = (int)v;
            break;
        case 's': c->ss_period_opt = (int)v; break;
        case 'o': c->power_offset = (uint8_t)v; break;
        case 'i':
        case 'j':
            if (!sng_ifname_ok(optarg)) {
                fprintf(stderr, "Invalid interface name %s.\n", shown_arg(optarg));
                return 1;
            }
            if (o == 'i')
                snprintf(c->radio_name, sizeof c->radio_name, "%s", optarg);
            else
                snprintf(c->vap_name, sizeof c->vap_name, "%s", optarg);
            break;
        case 'n':
            // Values 1 to 9 become 10; 0 leaves what an earlier -n has set.
            if (v != 0)
                c->mt_max_s = v < 10 ? 10 : (uint32_t)v;
            break;
        case 'u':
            if (v != 0)
                c->lt_max_s = v < 10 ? 10 : (uint32_t)v;
            break;
        case 'w': *wait_up = 1; break;
        case 'T': case 't': break;
        case 'H': case 'h':
            usage();
            return 0;
        case ':':
            fprintf(stderr, "Option -%c requires an argument.\n", optopt);
            return 1;
        default:
            // A long option: its whole word is still at optind.
            if (optopt == '-' && optind < argc && !strncmp(argv[optind], "--", 2)) {
                if (!strcmp(argv[optind], "--help")) {
                    usage();
                    return 0;
                }
                fprintf(stderr, "Unknown option %s.\n", shown_arg(argv[optind]));
            } else {
                const char opt[2] = {(char)optopt, 0};
                char shown[8];
                log_escape(opt, 1, shown, sizeof shown);
                fprintf(stderr, "Unknown option '-%s'.\n", shown);
            }
            return 1;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "Unexpected argument %s.\n", shown_arg(argv[optind]));
        return 1;
    }
    // A limit outside its band falls back to the band's edge: -b 5200 holds with -a, but without
    // it gives 2400. The starting -1 takes the same way when the option is absent.
    if (c->band_5ghz) {
        c->min_band = (bmin >= 5101 && bmin <= 5899) ? bmin : 5100;
        c->max_band = (bmax >= 5101 && bmax <= 5899) ? bmax : 5900;
    } else {
        c->min_band = (bmin >= 2401 && bmin <= 2484) ? bmin : 2400;
        c->max_band = (bmax >= 2401 && bmax <= 2484) ? bmax : 2485;
    }
    // Only two limits given by the user can cross: the default lower edges lie below every
    // accepted upper limit, and the default upper edges above every accepted lower one. Equal
    // limits pass.
    if (c->min_band > c->max_band) {
        fprintf(stderr, "Option -b %d above -B %d: no band to scan.\n", (int)c->min_band,
                (int)c->max_band);
        return 1;
    }
    return -1;
}

static void set_alarm(void) { alarm(scand_alarm_period()); }

// Takes one pending connection and then goes online if the daemon was offline, even when the table
// was full. Client sockets do not block, so one that stops reading cannot hold the loop. They are
// kept out of select_set, as the loop does not wait for input from them.
void accept_new_connection(void) {
    struct spectral_context* c = &scand_ctx;
    int slot = -1;
    for (int i = 0; i < SCAND_MAX_CLIENTS; i++)
        if (c->client_fds[i] < 0) {
            slot = i;
            break;
        }
    if (slot < 0) {
        LOGP("accept_new_connection", "too many clients\n\n");
        // Taken and closed at once, so the listener does not stay readable.
        int fd = accept4(c->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            close(fd);
    } else {
        struct sockaddr_in a;
        socklen_t al = sizeof a;
        int fd = accept4(c->listen_fd, (struct sockaddr*)&a, &al, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            report_errno("unable to accept connection");
            return;
        }
        c->client_fds[slot] = fd;
        LOGP("accept_new_connection", "new connection from %s on socket %d\n\n", inet_ntoa(a.sin_addr), fd);
    }
    LOGP("main", "new conn\n\n");
    if (c->offline)
        go_online();
    printf("Connected [%llu] \n", now_ms());
}

int scand_sender_ok(const struct sockaddr_nl* from, socklen_t len) {
    return len >= sizeof(struct sockaddr_nl) && from->nl_family == AF_NETLINK &&
           from->nl_pid == scand_nl_kernel_port;
}

static void receive_sample(void) {
    struct spectral_context* c = &scand_ctx;
    // handle_sample() gets no length, so the whole buffer is cleared: past the end of a short
    // message it finds zeros, not bytes of the previous sample.
    memset(c->nl_buf, 0, SCAND_NL_BUF);
    struct nlmsghdr* h = (struct nlmsghdr*)c->nl_buf;
    h->nlmsg_len = SCAND_NL_BUF;
    h->nlmsg_flags = 0;
    h->nlmsg_pid = (uint32_t)getpid();
    struct iovec iov = {c->nl_buf, SCAND_NL_BUF};
    struct sockaddr_nl from;
    memset(&from, 0, sizeof from);
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    // The socket itself is a blocking one; the flag keeps a wake-up without a message from
    // stopping the loop.
    ssize_t r = recvmsg(c->nl_fd, &m, MSG_DONTWAIT);
    if (r < 0) {
        int e = errno;
        printf("Netlink recvmsg error: %d %d\n", (int)r, e);
        // ENOBUFS means that the receive queue overflowed and messages were lost. The old socket
        // is closed before the new one binds, since both use the same port id, and the set is
        // updated because the descriptor may get another number. If opening fails, nl_fd stays -1
        // and out of the set.
        if (e == ENOBUFS) {
            puts("reopen netlink socket");
            FD_CLR(c->nl_fd, &c->select_set);
            close(c->nl_fd);
            c->nl_fd = -1;
            if (init_nl_sockinfo(&c->nl_fd))
                FD_SET(c->nl_fd, &c->select_set);
        }
        return;
    }
    // Samples come from the driver only: the kernel's port id.
    if (!scand_sender_ok(&from, m.msg_namelen))
        return;
    if (r < SCAND_NL_HDR + 4 || h->nlmsg_len == 0)
        return;
    const uint8_t* p = c->nl_buf + SCAND_NL_HDR;
    if (!(p[0] == 0xDE && p[1] == 0xAD && p[2] == 0xBE && p[3] == 0xEF))
        return;
    // The sweep alarm keeps running: samples without a pause must not put
    // off the tick (which the loop runs between samples, never inside one).
    handle_sample(c, p);
}

// While online, USR1 only restarts the ten seconds. From offline the alarm is set anew just when
// the dwell changed; otherwise the tick keeps its time, so frequent signals do not put it off.
static void on_keepalive(void) {
    struct spectral_context* c = &scand_ctx;
    printf("USR1 signal received [offline: %d]\n", c->offline);
    if (c->offline) {
        if (go_online()) {
            alarm(0);
            set_alarm();
        }
    } else {
        scand_now(&c->online_since);
    }
}

// Does not return. The order counts: stopping the scan needs nl_fd, so it comes before the close,
// and write_backup() runs while the scan grid still exists. nl_fd is tested because a failed
// reopen leaves it at -1.
static void cleanup(void) {
    struct spectral_context* c = &scand_ctx;
    LOGP("cleanup", "cleanup\n\n");
    spectral_stop_scan(c);
    alarm(0);
    if (c->listen_fd >= 0)
        close(c->listen_fd);
    for (int i = 0; i < SCAND_MAX_CLIENTS; i++)
        scand_close_client(c, i);
    if (c->nl_fd >= 0)
        close(c->nl_fd);
    write_backup(c);
    free_scan_grid(c);
    free(c->scan_list_copy);
    c->scan_list_copy = nullptr;
    free(c->nl_buf);
    c->nl_buf = nullptr;
    save_qlr_stas(c);
    fflush(stdout);
    exit(0);
}

// The address is not kept: what counts is whether the ioctl succeeds, which shows that the
// interface exists.
static int query_hwaddr(const char* name) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return 0;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%.15s", name);
    int r = ioctl(s, SIOCGIFHWADDR, &ifr);
    close(s);
    return r == 0;
}

static void wait_interface_up(const char* name) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        perror("socket");
        exit(1);
    }
    // No handler is in place yet, and the default action of either signal would end the process.
    // install_signals() takes both over later.
    signal(SIGUSR1, SIG_IGN);
    signal(SIGALRM, SIG_IGN);
    LOGP("main", "Waiting for '%s' to be up.\n", name);
    fflush(stdout);
    for (;;) {
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%.15s", name);
        if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP))
            break;
        sleep(1);
    }
    close(s);
    LOGP("main", "'%s' is up. Ready to proceed\n", name);
}

static void install_signals(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGALRM, &sa, nullptr);
    sigaction(SIGUSR1, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_IGN);
}

// Work raised by the signals, in the loop.
static void run_pending(void) {
    // The pipe is emptied before the flags are read, so a signal that comes later leaves a byte
    // and wakes the next select. In the other order that byte could be lost with its flag still
    // set, and the work would wait for the timeout. Each flag is likewise cleared before its work,
    // so a signal during the work counts again.
    char buf[64];
    while (read(wake_pipe[0], buf, sizeof buf) > 0) {
    }
    if (sig_usr1) {
        sig_usr1 = 0;
        on_keepalive();
    }
    if (sig_alarm) {
        sig_alarm = 0;
        scand_tick();
    }
    if (sig_end) {
        sig_end = 0;
        cleanup();
    }
    fflush(stdout);
}

int scand_run(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    struct spectral_context* c = &scand_ctx;
    int wait_up = 0;
    int r = scand_parse_options(argc, argv, &wait_up);
    if (r >= 0)
        return r;
    if (vorn_root_set(getenv("VORN_ROOT")) != 0) {
        fprintf(stderr, "%s\n", VORN_ROOT_REFUSED);
        return 1;
    }
    // The context starts as zeros, and 0 is a valid descriptor, so closed sockets and free slots
    // need an explicit -1.
    c->listen_fd = -1;
    c->nl_fd = -1;
    c->qlr_fd = -1;
    for (int i = 0; i < SCAND_MAX_CLIENTS; i++)
        c->client_fds[i] = -1;
    go_online();
    if (wait_up)
        wait_interface_up(c->vap_name);
    if (set_diag_ifname(c) != 1)
        return 1;
    if (!init_inet_sockinfo(&c->listen_fd)) {
        LOGP("init_inet_sockinfo", "socket init fail\n");
        return 1;
    }
    LOGP("init_inet_sockinfo", "socket init done\n");
    if (!init_nl_sockinfo(&c->nl_fd))
        return 1;
    if (!query_hwaddr(c->radio_name)) {
        perror("SIOCGIFHWADDR");
        return 1;
    }
    int dfs = 0;
    if (!spectral_get_dfs_sync(c, &dfs)) {
        LOGP("main", "ioctl failure : Spectral may not be in sync with DFS\n\n");
        return 1;
    }
    FD_ZERO(&c->select_set);
    FD_ZERO(&c->ready_set);
    FD_SET(c->nl_fd, &c->select_set);
    FD_SET(c->listen_fd, &c->select_set);
    // The pipe exists before the handlers that write to it. It must not block, as run_pending()
    // reads until nothing is left.
    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) < 0)
        return 1;
    install_signals();

    c->st_interval_s = 5;
    c->mt_interval_s = 5;
    c->lt_interval_s = 10;
    scand_now(&c->st_ts);
    c->mt_ts = c->st_ts;
    c->lt_ts = c->st_ts;
    c->chan_check_ts = c->st_ts;
    memset(&c->qlr_ts, 0, sizeof c->qlr_ts);
    // Clears the stamp that go_online() left above, so the first maybe_go_offline() is not held
    // for ten seconds.
    memset(&c->online_since, 0, sizeof c->online_since);

    LOGP("main", "server (built at %s %s )\n", __DATE__, __TIME__);
    LOGP("main", "interface     : %s\n", c->radio_name);
    LOGP("main", "current band  : %s\n", c->band_5ghz ? "5GHz " : "2.4GHz ");
    LOGP("main", "logging       : %s (%d)\n", c->logging ? "Enabled" : "Disabled", c->logging);

    c->nl_buf = (uint8_t*)malloc(SCAND_NL_BUF);
    if (!c->nl_buf)
        return 1;
    if (!build_scan_grid())
        return 1;
    c->scan_list_copy = (int*)calloc(c->scan_count, sizeof(int));
    if (!c->scan_list_copy)
        return 1;
    printf("Scan list (%d):", c->scan_count);
    for (int i = 0; i < c->scan_count; i++) {
        c->scan_list_copy[i] = c->scan_list[i];
        printf(" %u", (unsigned)c->scan_list[i]);
    }
    printf("\n");

    c->op_chann_freq = 0;
    c->op_chann_width = 0;
    c->lt_inval_start = -1;
    c->lt_inval_end = -1;
    // Runs after the defaults above, so they cannot overwrite the fields it restores.
    read_backup(c);
    format_header_json(c);
    if (!qlr_init(c))
        return 1;

    printf("Stats update in: (DWEL %usec) ST stats: %usec, MT stats: %usec, LT stats: %usec, QLR stats: %usec\n",
           (unsigned)scand_alarm_period(), (unsigned)c->st_interval_s, (unsigned)c->mt_interval_s,
           (unsigned)c->lt_interval_s, (unsigned)c->qlr_interval_s);
    LOGP("main", "Starting Loop\n");
    alarm(0);
    configure_and_start_scan();
    set_alarm();

    for (;;) {
        // Set anew on each pass because Linux select() writes the time left into it. The
        // descriptor sets are overwritten too, hence the copy from select_set.
        struct timeval tv = {1, 0};
        c->ready_set = c->select_set;
        FD_SET(wake_pipe[0], &c->ready_set);
        // maxfd covers the two sockets served below; top also takes in the wake pipe and the
        // clients being written to, since select() needs the largest of all.
        int maxfd = c->listen_fd > c->nl_fd ? c->listen_fd : c->nl_fd;
        int top = maxfd > wake_pipe[0] ? maxfd : wake_pipe[0];
        // Clients are waited on only for room for the rest of a document.
        fd_set writable;
        FD_ZERO(&writable);
        int wtop = scand_push_fds(c, &writable);
        if (wtop > top)
            top = wtop;
        int n = select(top + 1, &c->ready_set, &writable, nullptr, &tv);
        run_pending();
        // After an error such as EINTR the sets are not to be relied on, so they are read only
        // when n is positive. Signals have been served by then, whatever n is.
        if (n > 0) {
            for (int fd = 0; fd <= maxfd; fd++) {
                if (!FD_ISSET(fd, &c->ready_set))
                    continue;
                if (fd == c->listen_fd)
                    accept_new_connection();
                else if (fd == c->nl_fd)
                    receive_sample();
            }
            scand_push_writable(c, &writable);
        }
        run_pending();
        // Each pass takes at least 0.1 ms unless a signal cuts the sleep short, so the loop makes
        // about 10000 passes a second at most, with one sample in each.
        struct timespec ns = {0, 100000};
        nanosleep(&ns, nullptr);
    }
}
