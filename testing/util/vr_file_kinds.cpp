/*
 * Plants a chosen kind of file-system object at a path and tells afterwards whether a call under
 * test opened or altered it. plant_special makes the object, plant_special_at can put it behind a
 * link, and plant_kept also notes mode and inode for changed_since to compare. A fed pipe carries
 * state between these calls: its open peer keeps the text in the pipe until left_in_pipe drains
 * and closes it. on_special instead does planting, the call and the removal in one go, and reports
 * the opens seen by an inotify watch.
 */
#include "vr_file_kinds.h"

#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "vr_test.h"

namespace vrtest {

const SpecialKind special_kinds[7] = {LonePipe,   FedPipe, Folder,     NullDevice,
                                      ZeroDevice, Socket,  DevZeroLink};
const SpecialKind every_kind[8] = {LonePipe, FedPipe, Folder,      NullDevice,
                                   ZeroDevice, Socket, DevZeroLink, RegularFile};

const char* special_name(SpecialKind k) {
    // Indexed by the enum's value, so the order must follow SpecialKind: FedPipe is 2 and gives
    // "named pipe with a peer".
    static const char* names[] = {"regular file", "named pipe",  "named pipe with a peer",
                                  "folder",       "null device", "zero device",
                                  "socket",       "link to /dev/zero"};
    return names[k];
}

std::string special_case(SpecialKind k, bool through_link) {
    return std::string(special_name(k)) + (through_link ? " through a link" : "");
}

bool is_device_node(SpecialKind k) { return k == NullDevice || k == ZeroDevice; }

bool is_device(SpecialKind k) { return is_device_node(k) || k == DevZeroLink; }

// A socket bound at path; a path too long for a socket address is bound
// from its own folder.
static bool bind_socket(const std::string& path) {
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    std::string name = path, dir;
    // A path must be shorter than sun_path, which leaves the terminating zero from the memset in
    // place. A longer one is split, and only its last part has to fit.
    if (path.size() >= sizeof a.sun_path) {
        // dirname and basename may change the text they are given, so each gets its own copy.
        std::string d = path, b = path;
        dir = dirname(&d[0]);
        name = basename(&b[0]);
        if (name.size() >= sizeof a.sun_path)
            return false;
    }
    memcpy(a.sun_path, name.c_str(), name.size());
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    // The working directory belongs to the whole process; this descriptor is the way back to it
    // after the chdir.
    int here = dir.empty() ? -1 : open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool bound = (dir.empty() || (here >= 0 && chdir(dir.c_str()) == 0)) &&
                 bind(s, (struct sockaddr*)&a, sizeof a) == 0;
    if (here >= 0) {
        if (fchdir(here) != 0)
            bound = false;
        close(here);
    }
    // Closing the socket leaves its name in the file system, so the node stays at path with nobody
    // listening.
    close(s);
    return bound;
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
        // The peer is the pipe's only reader and is not reading yet, so a text larger than the
        // pipe's buffer would block here.
        p.made = p.peer >= 0 && write(p.peer, text.data(), text.size()) == (ssize_t)text.size();
        break;
    case Folder:
        p.made = mkdir(path.c_str(), 0700) == 0;
        break;
    case NullDevice:
    case ZeroDevice:
        p.made = mknod(path.c_str(), S_IFCHR | 0600, makedev(1, k == NullDevice ? 3 : 5)) == 0;
        break;
    case Socket:
        p.made = bind_socket(path);
        break;
    case DevZeroLink:
        p.made = symlink("/dev/zero", path.c_str()) == 0;
        break;
    }
    return p;
}

Special plant_special_at(const std::string& path, SpecialKind k, bool through_link,
                         const std::string& text) {
    if (!through_link)
        return plant_special(path, k, text);
    // For path "/t/x" the thing is made at "/t/x~" and "/t/x" becomes the link.
    Special p = plant_special(path + "~", k, text);
    if (p.made && symlink((path + "~").c_str(), path.c_str()) != 0)
        p.made = false;
    return p;
}

std::string left_in_pipe(Special& p) {
    std::string left;
    if (p.peer < 0)
        return left;
    // The peer is a writer too, so an emptied pipe never reports end of file; without O_NONBLOCK
    // the last read would wait forever.
    fcntl(p.peer, F_SETFL, fcntl(p.peer, F_GETFL) | O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = read(p.peer, buf, sizeof buf)) > 0)
        left.append(buf, (size_t)n);
    close(p.peer);
    p.peer = -1;
    return left;
}

Planted plant_kept(const std::string& path, SpecialKind k, bool through_link, const std::string& text) {
    Planted p;
    p.path = path;
    p.real = through_link ? path + "~" : path;
    p.kind = k;
    p.text = text;
    p.special = plant_special_at(path, k, through_link, text);
    struct stat st;
    // lstat does not follow links, so for DevZeroLink the link's own mode and inode are noted, not
    // the device's.
    p.stated = p.special.made && lstat(p.real.c_str(), &st) == 0;
    p.mode = p.stated ? (unsigned)st.st_mode : 0;
    p.ino = p.stated ? (unsigned long long)st.st_ino : 0;
    return p;
}

std::string changed_since(Planted& p) {
    if (!p.stated)
        return p.real + " was not there when planted";
    std::string changed;
    struct stat st;
    if (lstat(p.real.c_str(), &st) != 0)
        changed += p.real + " is gone; ";
    else if ((unsigned)st.st_mode != p.mode || (unsigned long long)st.st_ino != p.ino)
        changed += p.real + " mode/inode " + std::to_string(st.st_mode) + "/" + std::to_string(st.st_ino) +
                   ", was " + std::to_string(p.mode) + "/" + std::to_string(p.ino) + "; ";
    if (p.kind == FedPipe) {
        // This empties the pipe and closes the peer, so a fed pipe's text can be compared only
        // once.
        std::string left = left_in_pipe(p.special);
        if (left != p.text)
            changed += "pipe holds \"" + left + "\", was \"" + p.text + "\"; ";
    }
    return changed;
}

void remove_planted(Planted& p) {
    if (p.special.peer >= 0)
        close(p.special.peer);
    // With -1 stored, a second call cannot close a descriptor number that has been reused since.
    p.special.peer = -1;
    run("rm -rf " + p.path + " " + p.path + "~");
}

bool on_special(SpecialKind k, const std::string& path, const std::string& text,
                const std::function<std::string()>& read, std::string* got, int* opens) {
    Special p = plant_special(path, k, text);
    if (p.made) {
        // The watch starts after planting, so the opens made by plant_special itself are not
        // counted.
        int watch = k == DevZeroLink ? -1 : watch_opens(path);
        *got = read();
        *opens = watch >= 0 ? opens_seen(watch) : -1;
        if (watch >= 0)
            close(watch);
    }
    // The peer is held until read has run, because a pipe loses its text when its last descriptor
    // closes.
    if (p.peer >= 0)
        close(p.peer);
    remove(path.c_str());
    return p.made;
}

int watch_opens(const std::string& path) {
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return -1;
    if (inotify_add_watch(fd, path.c_str(), IN_OPEN) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int opens_seen(int watch) {
    int n = 0;
    alignas(struct inotify_event) char buf[4096];
    ssize_t r;
    while ((r = read(watch, buf, sizeof buf)) > 0)
        for (ssize_t at = 0; at + (ssize_t)sizeof(struct inotify_event) <= r;) {
            const struct inotify_event* e = (const struct inotify_event*)(buf + at);
            if (e->mask & IN_OPEN)
                n++;
            // Records vary in length: a fixed header, then len bytes of name, which is 0 when no
            // name is given.
            at += (ssize_t)sizeof *e + e->len;
        }
    return n;
}

}  // namespace vrtest
