/*
 * Makes file system objects of chosen kinds at a path, so that code expecting a regular file can
 * be tried against them. plant_special makes the system calls, and plant_special_at can put a
 * symbolic link in front of the result. Only a fed pipe hands back an open descriptor in peer,
 * which left_in_pipe drains and closes.
 */
#include "vr_special_file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "vr_test.h"

namespace vrtest {

const SpecialKind special_kinds[6] = {LonePipe, FedPipe, Folder, NullDevice, ZeroDevice, Socket};
const SpecialKind every_kind[7] = {LonePipe, FedPipe, Folder, NullDevice, ZeroDevice, Socket,
                                   RegularFile};

// Indexed by the enum value, so names must keep the order of SpecialKind, with RegularFile at 0.
const char* special_name(SpecialKind k) {
    static const char* names[] = {"regular file", "named pipe",  "named pipe with a peer",
                                  "folder",       "null device", "zero device",
                                  "socket"};
    return names[k];
}

Special plant_special(const std::string& path, SpecialKind k, const std::string& text) {
    Special p{true, -1};
    switch (k) {
    case RegularFile:
        write_file(path, text);
        break;
    case LonePipe:
        p.made = mkfifo(path.c_str(), 0600) == 0;
        break;
    case FedPipe:
        p.made = mkfifo(path.c_str(), 0600) == 0;
        p.peer = p.made ? open(path.c_str(), O_RDWR | O_CLOEXEC) : -1;   // never blocks
        // The peer stays open after the write, because a pipe drops its contents once its last
        // descriptor is closed. When the write fails, made is false but peer still needs closing.
        p.made = p.peer >= 0 && write(p.peer, text.data(), text.size()) == (ssize_t)text.size();
        break;
    case Folder:
        p.made = mkdir(path.c_str(), 0700) == 0;
        break;
    case NullDevice:
    case ZeroDevice:
        p.made = mknod(path.c_str(), S_IFCHR | 0666, makedev(1, k == NullDevice ? 3 : 5)) == 0;
        break;
    case Socket: {
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a;
        memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        // The strict bound leaves at least one zero byte from memset behind the copied path.
        p.made = s >= 0 && path.size() < sizeof a.sun_path;
        if (p.made) {
            memcpy(a.sun_path, path.c_str(), path.size());
            p.made = bind(s, (struct sockaddr*)&a, sizeof a) == 0;
        }
        // bind made the name in the file system, and it stays there after the close.
        if (s >= 0)
            close(s);
        break;
    }
    }
    return p;
}

std::string special_case(SpecialKind k, bool through_link) {
    return std::string(special_name(k)) + (through_link ? " through a link" : "");
}

Special plant_special_at(const std::string& path, SpecialKind k, bool through_link,
                         const std::string& text) {
    if (!through_link)
        return plant_special(path, k, text);
    Special p = plant_special(path + "~", k, text);
    if (p.made && symlink((path + "~").c_str(), path.c_str()) != 0)
        p.made = false;
    return p;
}

std::string left_in_pipe(Special& p) {
    std::string left;
    if (p.peer < 0)
        return left;
    // This descriptor is also a writer, so an empty pipe would never show end of file and read
    // would wait. Non-blocking, read returns -1 instead and the loop ends.
    fcntl(p.peer, F_SETFL, fcntl(p.peer, F_GETFL) | O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = read(p.peer, buf, sizeof buf)) > 0)
        left.append(buf, (size_t)n);
    close(p.peer);
    // A second call then returns an empty text and closes nothing.
    p.peer = -1;
    return left;
}

}  // namespace vrtest
