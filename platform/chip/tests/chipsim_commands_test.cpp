// The booted stand-in's answers to the host's chip commands: last-good-fix
// request (empty, then the image the host wrote), stop, start and sleep,
// and what its data delivery does meanwhile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "chip_replay.h"
#include "chipsim.h"

namespace {

struct Host {
    CHIPSIM* sim = nullptr;
    int fd = -1;
    std::string in;
    uint16_t seq = 0x80;

    Host() {
        CHIPSIM_CONFIG cfg = {2710, 0, nullptr, 0, 0};
        sim = chipsim_start_linked(&cfg);
        fd = open(chipsim_path(sim), O_RDWR | O_NOCTTY);
        struct termios t;
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    ~Host() {
        close(fd);
        chipsim_stop(sim);
    }
    void Send(std::vector<uint16_t> words) {
        std::string f = chip_replay::Frame(words, 0, seq);
        seq = (uint16_t)(seq == 0x80 ? 1 : seq + 1);
        ASSERT_EQ(write(fd, f.data(), f.size()), (ssize_t)f.size());
    }
    // The next frame of the chip as its words (each high byte first).
    std::vector<uint16_t> Next() {
        for (int tries = 0; tries < 500; ++tries) {
            if (in.size() >= 4) {
                const size_t n = ((uint8_t)in[2] << 8) | (uint8_t)in[3];
                if (in.size() >= 2 * n + 12) {
                    std::vector<uint16_t> w(n);
                    for (size_t k = 0; k < n; ++k)
                        w[k] = (uint16_t)(((uint8_t)in[8 + 2 * k] << 8) | (uint8_t)in[9 + 2 * k]);
                    in.erase(0, 2 * n + 12);
                    return w;
                }
            }
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char b[4096];
                ssize_t got = read(fd, b, sizeof b);
                if (got > 0)
                    in.append(b, (size_t)got);
            }
        }
        return {};
    }
};

std::vector<uint16_t> Command(uint16_t code, uint32_t arg) {
    // 32-bit argument low half first, as the link carries it
    return {0x0705, 0, 3, code, (uint16_t)arg, (uint16_t)(arg >> 16)};
}

TEST(ChipsimCommands, AnswersAndDelivery) {
    Host h;
    h.Send({0x0105, 0, 1, 0});
    EXPECT_EQ(h.Next(), (std::vector<uint16_t>{0x0105, 0, 1, 1}));
    EXPECT_EQ(h.Next()[0], 0x020B);   // hardware data
    EXPECT_EQ(h.Next(), (std::vector<uint16_t>{0x0809, 0, 1, 0}));
    uint32_t sleepMs = 99;
    EXPECT_EQ(chipsim_link_running(h.sim, &sleepMs), 1);
    EXPECT_EQ(sleepMs, 0u);

    // Last good fix: nothing stored yet, then what the host wrote.
    h.Send(Command(10, 0));
    std::vector<uint16_t> empty = h.Next();
    ASSERT_EQ(empty.size(), 40u);
    EXPECT_EQ(empty[0], 0x0701);
    EXPECT_EQ(empty[2], 37);
    for (size_t k = 3; k < empty.size(); ++k)
        EXPECT_EQ(empty[k], 0) << k;
    std::vector<uint16_t> image(40, 0);
    image[0] = 0x0701;
    image[2] = 37;
    for (size_t k = 3; k < 40; ++k)
        image[k] = (uint16_t)(0x1111 * k);
    h.Send(image);
    h.Send(Command(10, 0));
    EXPECT_EQ(h.Next(), image);

    // Stop, start, sleep for 7 s and the wake-up notice.
    struct {
        uint16_t code;
        uint32_t arg;
        uint16_t reply;
        int running;
        uint32_t sleepMs;
    } cases[] = {
        {1, 0, 0x0802, 0, 0}, {4, 0, 0x0809, 1, 0}, {5, 7, 0x0802, 0, 7000}, {12, 0, 0x0809, 1, 0},
    };
    for (const auto& c : cases) {
        h.Send(Command(c.code, c.arg));
        std::vector<uint16_t> r = h.Next();
        ASSERT_FALSE(r.empty()) << c.code;
        EXPECT_EQ(r[0], c.reply) << c.code;
        EXPECT_EQ(r[3], 0) << c.code;
        uint32_t ms = 0;
        EXPECT_EQ(chipsim_link_running(h.sim, &ms), c.running) << c.code;
        EXPECT_EQ(ms, c.sleepMs) << c.code;
    }
    h.Send(Command(5, 2));
    EXPECT_EQ(h.Next()[0], 0x0802);
    chipsim_link_wake(h.sim);
    EXPECT_EQ(h.Next(), (std::vector<uint16_t>{0x0809, 0, 1, 1}));
    EXPECT_EQ(chipsim_link_running(h.sim, nullptr), 1);
    // Commands the stand-in leaves alone get no answer.
    h.Send(Command(13, 0));
    h.Send(Command(10, 0));
    EXPECT_EQ(h.Next(), image);
}

}  // namespace
