// Linked into a test build of the daemon: run-time configuration changes as
// a client of the service asks them. Each line "key=value" written to the
// named pipe $VR_CFG_REQUESTS goes to the service's I/O control entry (a
// change of a configuration value), and "key=value -> result" is appended
// to $VR_CFG_REQUESTS.out once it returned.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <pthread.h>

#include "svc_internal.h"

namespace {

void serve(std::string path)
{
    const std::string out = path + ".out";
    for (;;) {
        FILE* in = fopen(path.c_str(), "r");   // waits for a writer
        if (in == nullptr) return;
        char line[512];
        while (fgets(line, sizeof line, in) != nullptr) {
            line[strcspn(line, "\n")] = '\0';
            char* eq = strchr(line, '=');
            if (eq == nullptr) continue;
            std::string key(line, size_t(eq - line)), value(eq + 1);
            int r = KSF_SvcIoControl(KSF_IOCTL_SET_CONFIG, key.c_str(), uint32_t(key.size() + 1),
                                     const_cast<char*>(value.c_str()), uint32_t(value.size() + 1), nullptr);
            FILE* o = fopen(out.c_str(), "a");
            if (o != nullptr) {
                fprintf(o, "%s=%s -> %d\n", key.c_str(), value.c_str(), r);
                fclose(o);
            }
        }
        fclose(in);
    }
}

struct Install {
    Install()
    {
        const char* path = getenv("VR_CFG_REQUESTS");
        if (path == nullptr || path[0] != '/') return;
        // The daemon's signals go to its own threads, never to this one.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        std::thread(serve, std::string(path)).detach();
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
} g_install;

}  // namespace
