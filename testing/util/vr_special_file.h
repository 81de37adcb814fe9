// Things that can sit where a program expects a regular file: a named pipe
// (without a peer, or with one that has put a text in it), a folder, device
// nodes and a socket.
#pragma once
#include <string>

namespace vrtest {

enum SpecialKind { RegularFile, LonePipe, FedPipe, Folder, NullDevice, ZeroDevice, Socket };

// Every kind but RegularFile; every kind, RegularFile last.
extern const SpecialKind special_kinds[6];
extern const SpecialKind every_kind[7];
const char* special_name(SpecialKind k);
// The name, and " through a link" for a case through a symbolic link.
std::string special_case(SpecialKind k, bool through_link);

struct Special {
    bool made;   // false when this process may not make it (a device needs root)
    int peer;    // a fed pipe's reader and writer (close it), else -1
};

// Makes path a thing of kind k; a regular file or a fed pipe holds text.
Special plant_special(const std::string& path, SpecialKind k, const std::string& text = "text");

// plant_special at path itself or, through_link, at path + "~" with path a
// symbolic link to it.
Special plant_special_at(const std::string& path, SpecialKind k, bool through_link,
                         const std::string& text = "text");

// What is still in a fed pipe (read without waiting); closes the peer.
std::string left_in_pipe(Special& p);

}  // namespace vrtest
