// GPS chip stand-in on a pseudo-terminal pair.
#include "chipsim.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

// ST_BOOTED: the firmware runs and speaks the chip link; ST_SILENT: a chip
// that never answers.
enum { ST_COMMAND, ST_IMAGE, ST_LOD, ST_RAW, ST_BOOTED, ST_SILENT };

enum {
    LINK_SYNC = 0x0105,
    LINK_START = 0x0809,
    LINK_DATA_CFG = 0x020B,
    LINK_MAX_WORDS = 7250,      // largest message a frame carries
    LINK_RESTART = 0x80,
    LINK_NV_DATA = 0x0701,
    LINK_COMMAND = 0x0705,
    LINK_STOP = 0x0802,
    LINK_PPS = 0x0708,
    LINK_PPS_ACK = 0x070D,
    LINK_COUNTS_PER_MS = 16368,  // sub-epoch counts of the hardware data
};

struct CHIPSIM {
    CHIPSIM_CONFIG cfg;
    int master = -1;
    int slave = -1;          // kept open to read the line settings
    char path[128];
    pthread_t thread;
    std::atomic<int> stop{0};
    std::atomic<int> hungUp{0};  // the line was closed by chipsim_hangup
    std::mutex m;
    int state = ST_COMMAND;
    uint32_t speed = 0;
    std::string line, image, lod, received;
    std::vector<std::string> events, lods;
    std::atomic<int> resetPending{0};
    // chip link
    std::string linkIn;                  // bytes of a frame not complete yet
    std::vector<std::string> frames;     // the host's frames since the boot
    uint16_t txSeq = LINK_RESTART;
    int started = 0;                     // start notice sent
    // Data delivery of a replaying chip: stopped by the host's stop or
    // sleep command until its start command or the end of the sleep.
    int running = 1;
    uint32_t sleepMs = 0;                // sleep asked for, not taken yet
    std::vector<uint16_t> nvram;         // last 0x0701 of the host, link words
    int clockReads = 0;                  // clock reads owed to the host
    int nvRequested = 0;                 // the host asked for the stored data
    struct timespec t0;                  // the chip's millisecond clock
    // PPS of the host's last 0x0708, in sub-epoch counts of the chip epoch:
    // the next edge and the period; the last pulse made.
    int ppsOn = 0;
    int64_t ppsNext = 0, ppsPeriod = 0, ppsLast = -1;
};

static uint32_t speed_of(speed_t s)
{
    switch (s) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    case B460800: return 460800;
    case B921600: return 921600;
    default: return 0;
    }
}

static void put(CHIPSIM *s, const void *data, size_t n)
{
    if (n > 0 && write(s->master, data, n) < 0) {
        // the other side is gone; nothing to do
    }
}

static uint16_t fletcher(const std::string &b, size_t from, size_t to)
{
    uint16_t first = 0, second = 0;
    for (size_t i = from; i < to; i++) {
        first = (uint16_t)(first + (uint8_t)b[i]);
        second = (uint16_t)(second + first);
    }
    uint32_t low = (uint32_t)(first & 0xFF) + (uint32_t)(first >> 8);
    uint32_t high = (((uint32_t)second >> 8) + (second & 0xFFu)) & 0xFFu;
    return (uint16_t)((high << 8) | low);
}

static uint32_t be32(const std::string &b, size_t at)
{
    return ((uint32_t)(uint8_t)b[at] << 24) | ((uint32_t)(uint8_t)b[at + 1] << 16) |
           ((uint32_t)(uint8_t)b[at + 2] << 8) | (uint32_t)(uint8_t)b[at + 3];
}

// Length of a complete image at the start of b (checksum included), 0 when
// more bytes are needed, -1 when it is malformed.
static long image_length(const std::string &b)
{
    if (b.size() < 6) return 0;
    if (b.compare(0, 6, "udqLIM") != 0) return -1;
    size_t at = 6;
    for (;;) {
        if (at >= b.size()) return 0;
        char tag = b[at];
        if (tag == 'D' || tag == 'T') {
            if (at + 9 > b.size()) return 0;
            at += 9 + (size_t)be32(b, at + 5);
        } else if (tag == 'E') {
            if (at + 11 > b.size()) return 0;
            return (long)(at + 11);
        } else {
            return -1;
        }
    }
}

static void event(CHIPSIM *s, const std::string &e) { s->events.push_back(e); }

static uint16_t be16(const std::string &b, size_t at)
{
    return (uint16_t)(((uint8_t)b[at] << 8) | (uint8_t)b[at + 1]);
}

static std::string hex16(uint16_t v)
{
    char t[8];
    snprintf(t, sizeof t, "0x%04x", (unsigned)v);
    return t;
}

static uint32_t chip_ms(CHIPSIM *s)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    int64_t ms = (int64_t)(t.tv_sec - s->t0.tv_sec) * 1000 + (t.tv_nsec - s->t0.tv_nsec) / 1000000;
    return (uint32_t)ms;
}

// Writes one message as a frame; the caller holds the lock.
static int link_send(CHIPSIM *s, const uint16_t *w, uint32_t count)
{
    if (count < 3 || count > LINK_MAX_WORDS || w[2] != count - 3) return -1;
    std::string f;
    f.reserve(2 * count + 12);
    auto word = [&f](uint16_t v) {
        f += (char)(v >> 8);
        f += (char)(v & 0xFF);
    };
    uint32_t ms = chip_ms(s);
    word(0xFCD2);
    word((uint16_t)count);
    word((uint16_t)(ms & 0xFFFF));
    word((uint16_t)(ms >> 16));
    for (uint32_t i = 0; i < count; i++) word(w[i]);
    word(s->txSeq);
    word(0x1234);
    s->txSeq = (uint16_t)((s->txSeq + 1) & 0x7F);
    if (write(s->master, f.data(), f.size()) != (ssize_t)f.size()) return -1;
    event(s, "tx " + hex16(w[0]) + " " + std::to_string(count > 3 ? w[3] : 0));
    return 0;
}

// Hardware data (section 15, write): a 12-channel receiver sampling at
// 16.368 MHz with a 2000 ppb TCXO, RF type 1. The 32-bit fields go low half
// first, as the frame carries them. The caller holds the lock.
static int send_hw(CHIPSIM *s)
{
    const uint16_t hw[26] = {LINK_DATA_CFG, 0, 23, 15, 1, 0,
                             0xC180, 0x00F9,   // clock frequency, Hz
                             2000, 0,          // TCXO accuracy, extra uncertainty (ppb)
                             0xC180, 0x00F9,   // sample clock, Hz
                             0, 1,             // its fraction, RF type
                             0, 0, 0, 0,       // RTC drift
                             0, 0,             // millisecond scale
                             12, 16368,        // channels, sub-epoch counts per ms
                             0, 0, 0, 0};
    return link_send(s, hw, 26);
}

// The host's chip commands: last-good-fix request, stop, start, sleep.
static void on_command(CHIPSIM *s, uint16_t code, uint32_t arg)
{
    const uint16_t stop[4] = {LINK_STOP, 0, 1, 0};
    const uint16_t start[4] = {LINK_START, 0, 1, 0};
    switch (code) {
    case 10:
        if (s->nvram.size() >= 3) {
            link_send(s, s->nvram.data(), (uint32_t)s->nvram.size());
        } else {
            uint16_t empty[40] = {LINK_NV_DATA, 0, 37};   // validity 0
            link_send(s, empty, 40);
        }
        s->clockReads++;
        s->nvRequested = 1;
        break;
    case 1:
        link_send(s, stop, 4);
        s->running = 0;
        s->ppsOn = 0;
        break;
    case 4: case 12:
        link_send(s, start, 4);
        s->running = 1;
        s->sleepMs = 0;
        break;
    case 5:
        link_send(s, stop, 4);
        s->running = 0;
        s->ppsOn = 0;
        s->sleepMs = arg ? arg * 1000u : 1000u;
        break;
    default:
        break;
    }
}

// A well-formed frame of the host.
static void on_frame(CHIPSIM *s, const std::string &f)
{
    uint16_t n = be16(f, 2);
    uint16_t id = be16(f, 8);
    uint16_t arg = n > 3 ? be16(f, 14) : 0;
    s->frames.push_back(f);
    event(s, "rx " + hex16(id) + " " + std::to_string(arg));
    if (id == LINK_NV_DATA && n >= 3) {
        s->nvram.clear();
        for (uint16_t k = 0; k < n; k++) s->nvram.push_back(be16(f, 8 + 2 * (size_t)k));
        return;
    }
    if (id == LINK_PPS && n >= 8) {
        // Edge (chip epoch ms, low half first, and counts), period. An edge
        // at or before the last pulse made moves on by whole periods.
        const int64_t N = LINK_COUNTS_PER_MS;
        int64_t ms = (int32_t)(((uint32_t)be16(f, 18) << 16) | be16(f, 16));
        int64_t edge = ms * N + (int16_t)be16(f, 14);
        int64_t period = (int64_t)be16(f, 20) * N + be16(f, 22);
        if (period <= 0) {
            s->ppsOn = 0;
            return;
        }
        if (s->ppsLast >= 0 && edge <= s->ppsLast)
            edge += ((s->ppsLast - edge) / period + 1) * period;
        s->ppsNext = edge;
        s->ppsPeriod = period;
        s->ppsOn = 1;
        return;
    }
    if (id == LINK_COMMAND && n >= 4) {
        on_command(s, arg, n >= 6 ? ((uint32_t)be16(f, 18) << 16) | be16(f, 16) : 0);
        return;
    }
    if (id != LINK_SYNC || arg != 0) return;
    // The host's link (re)starts: answer, and announce the start once a boot.
    const uint16_t sync[4] = {LINK_SYNC, 0, 1, 1};
    link_send(s, sync, 4);
    if (!s->started) {
        // Hardware data first, then the start notice.
        const uint16_t start[4] = {LINK_START, 0, 1, 0};
        if (send_hw(s) == 0 && link_send(s, start, 4) == 0) s->started = 1;
    }
}

// Length of a well-formed frame at the start of b, 0 when more bytes are
// needed, -1 when b does not start with one.
static long frame_length(const std::string &b)
{
    if ((uint8_t)b[0] != 0xFC) return -1;
    if (b.size() < 2) return 0;
    if ((uint8_t)b[1] != 0xD2) return -1;
    if (b.size() < 4) return 0;
    uint16_t n = be16(b, 2);
    if (n < 3 || n > LINK_MAX_WORDS) return -1;
    size_t len = 2 * (size_t)n + 12;
    if (b.size() < len) return 0;
    return be16(b, len - 2) == 0x1234 ? (long)len : -1;
}

static void link_byte(CHIPSIM *s, uint8_t c)
{
    s->linkIn += (char)c;
    while (!s->linkIn.empty()) {
        long n = frame_length(s->linkIn);
        if (n == 0) return;
        if (n < 0) {   // resynchronise on the next 0xFC
            size_t next = s->linkIn.find('\xFC', 1);
            s->linkIn.erase(0, next == std::string::npos ? s->linkIn.size() : next);
            continue;
        }
        std::string f = s->linkIn.substr(0, (size_t)n);
        s->linkIn.erase(0, (size_t)n);
        on_frame(s, f);
    }
}

static void link_reset(CHIPSIM *s)
{
    s->linkIn.clear();
    s->frames.clear();
    s->txSeq = LINK_RESTART;
    s->started = 0;
    s->running = 1;
    s->sleepMs = 0;
    s->clockReads = 0;
    s->nvRequested = 0;
    s->ppsOn = 0;
    s->ppsLast = -1;
}

// The raw image of a CV2700 ends where the chip link's first 0x0105 frame
// begins: looks for one ending at the last byte received.
static long raw_frame_start(const std::string &b)
{
    size_t end = b.size();
    if (end < 20 || (uint8_t)b[end - 2] != 0x12 || (uint8_t)b[end - 1] != 0x34) return -1;
    size_t at = end - 20;   // a 0x0105 frame has N = 4
    if ((uint8_t)b[at] != 0xFC || (uint8_t)b[at + 1] != 0xD2 || be16(b, at + 2) != 4 ||
        be16(b, at + 8) != LINK_SYNC || be16(b, at + 12) != 1)
        return -1;
    return (long)at;
}

static void on_byte(CHIPSIM *s, uint8_t c)
{
    s->received += (char)c;
    switch (s->state) {
    case ST_COMMAND:
        s->line += (char)c;
        if (s->line.size() == 2 && s->line == "ud") {
            s->state = ST_IMAGE;
            s->image = s->line;
            s->line.clear();
            return;
        }
        if (c == '\n') {
            std::string cmd = s->line.substr(0, s->line.size() - 1);
            s->line.clear();
            event(s, "cmd " + cmd);
            if (cmd == "UV") {
                const char *v = s->cfg.version ? s->cfg.version : "0 0a050600 00202050\r";
                put(s, v, strlen(v));
            } else if (cmd.compare(0, 3, "US ") == 0) {
                put(s, "0\r", 2);
            } else {
                put(s, "1\r", 2);
            }
        }
        return;
    case ST_IMAGE: {
        s->image += (char)c;
        long n = image_length(s->image);
        if (n == 0) return;
        bool ok = n > 0 && fletcher(s->image, 2, (size_t)n - 2) ==
                               (((uint8_t)s->image[n - 2] << 8) | (uint8_t)s->image[n - 1]);
        event(s, "image " + std::to_string(s->image.size()) + (ok ? " ok" : " bad"));
        char r[2] = {ok ? (s->cfg.imageReply ? s->cfg.imageReply : '0') : '2', '\r'};
        put(s, r, 2);
        if (ok) {
            s->state = ST_BOOTED;
            link_reset(s);
        } else {
            s->state = ST_COMMAND;
        }
        return;
    }
    case ST_LOD:
        s->lod += (char)c;
        if (c == '\n') {
            size_t e = s->lod.rfind("_E ");
            size_t nl = s->lod.size() - 1;
            if (e != std::string::npos && nl == e + 11 && s->lod.find('\n', e) == nl) {
                std::string addr = s->lod.substr(e + 3, 8);
                s->lods.push_back(s->lod);
                s->lod.clear();
                event(s, "lod " + addr);
                if (addr == "00004F20") {
                    s->state = ST_RAW;
                    s->image.clear();
                    event(s, "raw 0");
                }
            }
        }
        return;
    case ST_RAW: {
        s->image += (char)c;
        long frameAt = raw_frame_start(s->image);
        std::string frame;
        if (frameAt >= 0) {
            frame = s->image.substr((size_t)frameAt);
            s->image.erase((size_t)frameAt);
        }
        for (size_t i = s->events.size(); i-- > 0;)
            if (s->events[i].compare(0, 4, "raw ") == 0) {
                s->events[i] = "raw " + std::to_string(s->image.size());
                break;
            }
        if (frameAt >= 0) {
            s->state = ST_BOOTED;
            link_reset(s);
            on_frame(s, frame);
        }
        return;
    }
    case ST_BOOTED:
        link_byte(s, c);
        return;
    default:
        return;
    }
}

static void restart(CHIPSIM *s)
{
    event(s, "reset");
    s->line.clear();
    s->lod.clear();
    link_reset(s);
    if (s->cfg.kind == 2700) {
        s->state = ST_LOD;
        uint32_t want = s->cfg.gsm26 ? 19200 : 9600;
        if (s->speed == want) {
            uint8_t a = s->cfg.announce ? s->cfg.announce : 0x55;
            put(s, &a, 1);
        }
    } else if (s->cfg.kind == 2710) {
        s->state = ST_COMMAND;
    } else {
        s->state = ST_SILENT;
    }
}

// Notes the line speed the host set now; the caller holds the lock.
static void note_speed(CHIPSIM *s)
{
    struct termios t;
    memset(&t, 0, sizeof t);
    if (tcgetattr(s->slave, &t) != 0) return;
    uint32_t sp = speed_of(cfgetospeed(&t));
    if (sp != s->speed) {
        s->speed = sp;
        event(s, "speed " + std::to_string(sp));
    }
}

static void *run(void *arg)
{
    CHIPSIM *s = (CHIPSIM *)arg;
    uint8_t buf[4096];
    while (!s->stop.load()) {
        {
            std::lock_guard<std::mutex> l(s->m);
            note_speed(s);
        }
        if (s->resetPending.exchange(0)) {
            std::lock_guard<std::mutex> l(s->m);
            restart(s);
        }
        struct pollfd p = {s->master, POLLIN, 0};
        if (poll(&p, 1, 5) <= 0) continue;
        ssize_t n = read(s->master, buf, sizeof buf);
        if (n <= 0) {
            usleep(5000);
            continue;
        }
        std::lock_guard<std::mutex> l(s->m);
        note_speed(s);   // the speed the bytes came at
        for (ssize_t i = 0; i < n; i++) on_byte(s, buf[i]);
    }
    return nullptr;
}

static CHIPSIM *start(const CHIPSIM_CONFIG *cfg, int linked)
{
    CHIPSIM *s = new CHIPSIM;
    s->cfg = *cfg;
    clock_gettime(CLOCK_MONOTONIC, &s->t0);
    s->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s->master < 0 || grantpt(s->master) != 0 || unlockpt(s->master) != 0 ||
        ptsname_r(s->master, s->path, sizeof s->path) != 0) {
        if (s->master >= 0) close(s->master);
        delete s;
        return nullptr;
    }
    s->slave = open(s->path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s->slave < 0) {
        close(s->master);
        delete s;
        return nullptr;
    }
    // The slave starts raw: no echo or line processing of the chip's bytes.
    struct termios t;
    if (tcgetattr(s->slave, &t) == 0) {
        cfmakeraw(&t);
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        tcsetattr(s->slave, TCSANOW, &t);
    }
    restart(s);
    s->events.clear();
    if (linked) {
        s->state = ST_BOOTED;
        link_reset(s);
    }
    if (pthread_create(&s->thread, nullptr, run, s) != 0) {
        close(s->slave);
        close(s->master);
        delete s;
        return nullptr;
    }
    return s;
}

CHIPSIM *chipsim_start(const CHIPSIM_CONFIG *cfg) { return start(cfg, 0); }
CHIPSIM *chipsim_start_linked(const CHIPSIM_CONFIG *cfg) { return start(cfg, 1); }

void chipsim_stop(CHIPSIM *s)
{
    if (!s) return;
    if (!s->hungUp) {
        s->stop = 1;
        pthread_join(s->thread, nullptr);
        close(s->slave);
        close(s->master);
    }
    delete s;
}

void chipsim_hangup(CHIPSIM *s)
{
    if (!s || s->hungUp.exchange(1)) return;
    s->stop = 1;
    pthread_join(s->thread, nullptr);
    std::lock_guard<std::mutex> l(s->m);
    close(s->slave);
    close(s->master);
    s->slave = s->master = -1;
    event(s, "hangup");
}

const char *chipsim_path(const CHIPSIM *s) { return s->path; }

void chipsim_reset(CHIPSIM *s)
{
    // The speed the line has now decides whether the announcement is heard.
    std::lock_guard<std::mutex> l(s->m);
    note_speed(s);
    restart(s);
}

std::vector<std::string> chipsim_events(CHIPSIM *s)
{
    std::lock_guard<std::mutex> l(s->m);
    return s->events;
}
std::string chipsim_received(CHIPSIM *s)
{
    std::lock_guard<std::mutex> l(s->m);
    return s->received;
}
std::string chipsim_image(CHIPSIM *s)
{
    std::lock_guard<std::mutex> l(s->m);
    return s->image;
}
std::vector<std::string> chipsim_lods(CHIPSIM *s)
{
    std::lock_guard<std::mutex> l(s->m);
    return s->lods;
}
uint32_t chipsim_speed(CHIPSIM *s)
{
    std::lock_guard<std::mutex> l(s->m);
    return s->speed;
}
int chipsim_booted(CHIPSIM *s)
{
    std::lock_guard<std::mutex> l(s->m);
    return s->state == ST_BOOTED;
}

std::vector<std::string> chipsim_link_frames(CHIPSIM *s)
{
    std::lock_guard<std::mutex> l(s->m);
    return s->frames;
}
int chipsim_link_up(CHIPSIM *s)
{
    std::lock_guard<std::mutex> l(s->m);
    return s->state == ST_BOOTED && s->started;
}
int chipsim_link_send(CHIPSIM *s, const uint16_t *words, uint32_t count)
{
    std::lock_guard<std::mutex> l(s->m);
    if (s->state != ST_BOOTED || !words) return -1;
    return link_send(s, words, count);
}

int chipsim_link_running(CHIPSIM *s, uint32_t *sleepMs)
{
    std::lock_guard<std::mutex> l(s->m);
    if (sleepMs) {
        *sleepMs = s->sleepMs;
        s->sleepMs = 0;
    }
    return s->state == ST_BOOTED && s->started && s->running;
}

void chipsim_link_wake(CHIPSIM *s)
{
    std::lock_guard<std::mutex> l(s->m);
    if (s->state != ST_BOOTED || s->running) return;
    const uint16_t start[4] = {LINK_START, 0, 1, 1};
    link_send(s, start, 4);
    s->running = 1;
}

int chipsim_link_nv_requested(CHIPSIM *s)
{
    std::lock_guard<std::mutex> l(s->m);
    return s->nvRequested;
}

int chipsim_link_send_hw(CHIPSIM *s)
{
    std::lock_guard<std::mutex> l(s->m);
    if (s->state != ST_BOOTED) return -1;
    return send_hw(s);
}

int chipsim_link_clock_reads(CHIPSIM *s)
{
    std::lock_guard<std::mutex> l(s->m);
    int n = s->clockReads;
    s->clockReads = 0;
    return n;
}

int chipsim_link_pps(CHIPSIM *s, uint32_t epochMs)
{
    std::lock_guard<std::mutex> l(s->m);
    if (s->state != ST_BOOTED || !s->ppsOn) return 0;
    const int64_t N = LINK_COUNTS_PER_MS;
    int sent = 0;
    while (s->ppsOn && s->ppsNext <= (int64_t)epochMs * N) {
        // The pulse's chip epoch millisecond; 32-bit value low half first.
        uint32_t ms = (uint32_t)(s->ppsNext / N);
        const uint16_t ack[6] = {LINK_PPS_ACK, 0, 3, 0, (uint16_t)(ms & 0xFFFF), (uint16_t)(ms >> 16)};
        if (link_send(s, ack, 6) != 0) break;
        s->ppsLast = s->ppsNext;
        s->ppsNext += s->ppsPeriod;
        sent++;
    }
    return sent;
}
