// Things that can sit where a program expects a regular file: a named pipe
// (without a peer, or with one that has put a text in it), a folder, device
// nodes, a link to the system's /dev/zero and a socket.
#pragma once
#include <functional>
#include <string>

namespace vrtest {

enum SpecialKind {
    RegularFile, LonePipe, FedPipe, Folder, NullDevice, ZeroDevice, Socket, DevZeroLink
};

// Every kind but RegularFile; every kind, RegularFile last.
extern const SpecialKind special_kinds[7];
extern const SpecialKind every_kind[8];
const char* special_name(SpecialKind k);
// The name, and " through a link" for a case through a symbolic link.
std::string special_case(SpecialKind k, bool through_link);
// A node made with mknod (NullDevice, ZeroDevice): only these may fail to
// be made (that needs the right to make one).
bool is_device_node(SpecialKind k);
// A character device is reached through the path (a node, or DevZeroLink).
bool is_device(SpecialKind k);

struct Special {
    bool made;   // false when this process may not make it (a device node)
    int peer;    // a fed pipe's reader and writer (close it), else -1
};

// Makes path a thing of kind k (nothing may be there); a regular file or a
// fed pipe holds text.
Special plant_special(const std::string& path, SpecialKind k, const std::string& text = "text");

// plant_special at path itself or, through_link, at path + "~" with path a
// symbolic link to it.
Special plant_special_at(const std::string& path, SpecialKind k, bool through_link,
                         const std::string& text = "text");

// What is still in a fed pipe (read without waiting); closes the peer.
std::string left_in_pipe(Special& p);

// A thing planted by plant_kept, with what it was when planted: for a check
// that a call left it untouched.
struct Planted {
    std::string path;   // the path asked for (the link, through a link)
    std::string real;   // where the thing itself is
    SpecialKind kind;
    std::string text;   // the fed pipe's text
    Special special;
    bool stated;        // lstat of real worked when planted
    unsigned mode;
    unsigned long long ino;
};
Planted plant_kept(const std::string& path, SpecialKind k, bool through_link,
                   const std::string& text = "text");
// What changed at the planted thing since it was planted, "" when nothing:
// its kind or inode, or a fed pipe's text (read: closes the peer).
std::string changed_since(Planted& p);
// Closes a fed pipe's peer and removes path and path~.
void remove_planted(Planted& p);

// Plants k at path (text in a fed pipe), takes read's outcome into *got and
// removes what it planted. *opens: the opens of the planted thing seen
// meanwhile (-1 for DevZeroLink: the system's /dev/zero is not watched).
// False when k cannot be made here (see is_device_node).
bool on_special(SpecialKind k, const std::string& path, const std::string& text,
                const std::function<std::string()>& read, std::string* got, int* opens);

// Watches the opens of the file at path (inotify; a link is followed): a
// check that a call leaves a file unopened. The watch, or -1.
int watch_opens(const std::string& path);
// Opens of the watched file seen since the watch was made or last asked.
int opens_seen(int watch);

}  // namespace vrtest
