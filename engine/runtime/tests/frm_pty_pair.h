// A pseudo-terminal pair for tests: the master, and the slave's path.
#pragma once

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

struct PtyPair {
    int master = -1;
    std::string slave;
    PtyPair()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0) return;
        char name[128];
        if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
            close(master);
            master = -1;
            return;
        }
        slave = name;
    }
    ~PtyPair() { closeMaster(); }
    void closeMaster()
    {
        if (master >= 0) close(master);
        master = -1;
    }
    void setNonBlocking() { fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK); }
    // Reads from the master until want bytes came or ms passed.
    std::string readMaster(size_t want, int ms = 3000)
    {
        std::string out;
        for (int waited = 0; out.size() < want && waited < ms; waited += 5) {
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) { out.append(buf, (size_t)n); continue; }
            usleep(5000);
        }
        return out;
    }
};
