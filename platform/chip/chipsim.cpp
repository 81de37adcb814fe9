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
#include <unistd.h>

enum { ST_COMMAND, ST_IMAGE, ST_WAIT_RESET, ST_LOD, ST_RAW, ST_BOOTED };

struct CHIPSIM {
    CHIPSIM_CONFIG cfg;
    int master = -1;
    int slave = -1;          // kept open to read the line settings
    char path[128];
    pthread_t thread;
    std::atomic<int> stop{0};
    std::mutex m;
    int state = ST_COMMAND;
    uint32_t speed = 0;
    std::string line, image, lod, received;
    std::vector<std::string> events, lods;
    std::atomic<int> resetPending{0};
};

static uint32_t speed_of(speed_t s)
{
    switch (s) {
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
        s->state = ok ? ST_BOOTED : ST_COMMAND;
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
    case ST_RAW:
        s->image += (char)c;
        for (size_t i = s->events.size(); i-- > 0;)
            if (s->events[i].compare(0, 4, "raw ") == 0) {
                s->events[i] = "raw " + std::to_string(s->image.size());
                break;
            }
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
        s->state = ST_BOOTED;   // silent
    }
}

static void *run(void *arg)
{
    CHIPSIM *s = (CHIPSIM *)arg;
    uint8_t buf[4096];
    while (!s->stop.load()) {
        struct termios t;
        memset(&t, 0, sizeof t);
        if (tcgetattr(s->slave, &t) == 0) {
            uint32_t sp = speed_of(cfgetospeed(&t));
            std::lock_guard<std::mutex> l(s->m);
            if (sp != s->speed) {
                s->speed = sp;
                event(s, "speed " + std::to_string(sp));
            }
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
        // The line speed the bytes came at.
        if (tcgetattr(s->slave, &t) == 0) {
            uint32_t sp = speed_of(cfgetospeed(&t));
            if (sp != s->speed) {
                s->speed = sp;
                event(s, "speed " + std::to_string(sp));
            }
        }
        for (ssize_t i = 0; i < n; i++) on_byte(s, buf[i]);
    }
    return nullptr;
}

CHIPSIM *chipsim_start(const CHIPSIM_CONFIG *cfg)
{
    CHIPSIM *s = new CHIPSIM;
    s->cfg = *cfg;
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
    if (pthread_create(&s->thread, nullptr, run, s) != 0) {
        close(s->slave);
        close(s->master);
        delete s;
        return nullptr;
    }
    return s;
}

void chipsim_stop(CHIPSIM *s)
{
    if (!s) return;
    s->stop = 1;
    pthread_join(s->thread, nullptr);
    close(s->slave);
    close(s->master);
    delete s;
}

const char *chipsim_path(const CHIPSIM *s) { return s->path; }

void chipsim_reset(CHIPSIM *s)
{
    // The speed the line has now decides whether the announcement is heard.
    struct termios t;
    std::lock_guard<std::mutex> l(s->m);
    if (tcgetattr(s->slave, &t) == 0) {
        uint32_t sp = speed_of(cfgetospeed(&t));
        if (sp != s->speed) {
            s->speed = sp;
            event(s, "speed " + std::to_string(sp));
        }
    }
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
