// The flash image's host files through symbolic links, and flushes that
// fail: a link stays where it was put and its target is written whole; a
// failure is said once in the application log with the path and the
// reason, and the next flush that works says its end once.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>

#include "fsh_fixture.h"
#include "vr_test.h"

namespace {

using namespace fshtest;

bool is_link(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
bool is_regular(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
std::string link_text(const std::string& path) {
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, (size_t)n);
}
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}
bool holds_image(const std::string& path) {
    std::string f = vrtest::read_file(path);
    return !f.empty() && HOSTFS_CheckImage((const uint8_t*)f.data(), (uint32_t)f.size()) == 0;
}

class FshLinks : public FshTest {
protected:
    std::string persist() { return dir.file("persist"); }
    std::string logText() { return vrtest::read_file(dir.file("Kavex.log")); }
    // The application log's lines without their time and program name.
    std::string said() {
        std::string text = logText(), out;
        const std::string mark = "KavexSvc: ";
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            end = end == std::string::npos ? text.size() : end + 1;
            std::string line = text.substr(at, end - at);
            size_t m = line.find(mark);
            out += m == std::string::npos ? line : line.substr(m + mark.size());
            at = end;
        }
        return out;
    }
    void clearLog() { vrtest::write_file(dir.file("Kavex.log"), ""); }
    // The configured paths of copy 1 and 2 (path2 empty with one copy).
    void usePaths(const std::string& a, const std::string& b) {
        path1() = a;
        path2() = b;
    }
    // Valid images with file 1 at the targets, made through plain paths.
    void makeImages(bool two) {
        mkdir(persist().c_str(), 0755);
        configure(1, 0, two);
        usePaths(persist() + "/flash1.img", two ? persist() + "/flash2.img" : "");
        if (FSH_Init(&cfg) != 0) {
            ASSERT_EQ(FSH_Format(0, 0), 0);
            ASSERT_EQ(FSH_Init(&cfg), 0);
        }
        put(1, pattern(1, 30));
        put(1, pattern(1, 31));  // both copies hold it
        ASSERT_EQ(FSH_DeInit(), 0);
    }
    // Puts files ids, each close a flush; returns their close results.
    std::string putAll(std::initializer_list<int16_t> ids) {
        std::string out;
        for (int16_t id : ids) {
            FSH_FILE_HANDLE* h = nullptr;
            std::vector<uint16_t> data = pattern((uint16_t)id, 25);
            FSH_Open(0, id, FSH_MODE_W, &h);
            FSH_Write(0, data.data(), (int16_t)data.size(), h);
            out += (out.empty() ? "" : " ") + std::to_string(FSH_Close(0, h));
        }
        return out;
    }
};

// Both host files through a link into another folder, in every form: the
// loads go through the link, every flush (alternating between the copies)
// and the last one of the stop write the link's target, and the link stays.
TEST_F(FshLinks, FlushesWriteTheTargetAndKeepTheLink) {
    enum Layout { Relative, Absolute, LinkToLink, FolderLink };
    const char* names[] = {"relative link", "absolute link", "link to a link", "folder through a link"};
    // The path of copy n that leads to persist/flash<n>.img, and the links
    // on the way that must stay links.
    auto make = [&](Layout l, int n, std::vector<std::string>* links) {
        std::string name = "flash" + std::to_string(n) + ".img", p = dir.file(name);
        std::string mid = dir.file("mid" + std::to_string(n));
        switch (l) {
        case Relative: EXPECT_EQ(symlink(("persist/" + name).c_str(), p.c_str()), 0); break;
        case Absolute: EXPECT_EQ(symlink((persist() + "/" + name).c_str(), p.c_str()), 0); break;
        case LinkToLink:
            EXPECT_EQ(symlink((persist() + "/" + name).c_str(), mid.c_str()), 0);
            EXPECT_EQ(symlink(mid.c_str(), p.c_str()), 0);
            links->push_back(mid);
            break;
        case FolderLink:
            symlink("persist", dir.file("conf").c_str());
            links->push_back(dir.file("conf"));
            return dir.file("conf/" + name);
        }
        links->push_back(p);
        return p;
    };
    for (Layout l : {Relative, Absolute, LinkToLink, FolderLink}) {
        for (bool two : {false, true}) {
            SCOPED_TRACE(std::string(names[l]) + (two ? ", two copies" : ", one copy"));
            vrtest::run("rm -rf '" + dir.path() + "'/*");
            makeImages(two);
            std::vector<std::string> links, texts;
            std::vector<std::string> paths = {make(l, 1, &links)};
            if (two) paths.push_back(make(l, 2, &links));
            for (const std::string& k : links) texts.push_back(link_text(k));
            usePaths(paths[0], two ? paths[1] : "");
            clearLog();
            ASSERT_EQ(FSH_Init(&cfg), 0);
            EXPECT_EQ(get(1), pattern(1, 31));
            EXPECT_EQ(putAll({2, 3, 4, 5}), "0 0 0 0");
            put(2, pattern(9, 12));
            ASSERT_EQ(FSH_DeInit(), 0);
            for (size_t k = 0; k < links.size(); ++k) {
                EXPECT_TRUE(is_link(links[k])) << links[k];
                EXPECT_EQ(link_text(links[k]), texts[k]) << links[k];
            }
            for (int n = 1; n <= (int)paths.size(); ++n) {
                std::string target = persist() + "/flash" + std::to_string(n) + ".img";
                EXPECT_TRUE(is_regular(target)) << target;
                EXPECT_TRUE(holds_image(target)) << target;
                EXPECT_FALSE(exists(target + ".tmp")) << target;
                EXPECT_FALSE(exists(paths[n - 1] + ".tmp")) << paths[n - 1];
            }
            EXPECT_EQ(said(), "");
            // The targets alone hold everything written.
            usePaths(persist() + "/flash1.img", two ? persist() + "/flash2.img" : "");
            ASSERT_EQ(FSH_Init(&cfg), 0);
            EXPECT_EQ(get(2), pattern(9, 12));
            for (int16_t id : {3, 4, 5}) EXPECT_EQ(get(id), pattern((uint16_t)id, 25)) << id;
            ASSERT_EQ(FSH_DeInit(), 0);
        }
    }
}

// A damaged host file through a link is kept beside the link's target (a
// ".bad" that is itself a link is written through), and the new image is
// written to the target. A ".bad" that is a link to nothing is left as it
// is, the line naming where it leads: the damaged image is not kept.
TEST_F(FshLinks, DamagedImageIsKeptBesideTheTarget) {
    enum Kept { NoCopyYet, CopyThroughALink, LinkToNothing };
    const char* names[] = {"no kept copy yet", "the kept copy's name a link", "the kept copy's name a link to nothing"};
    for (Kept kept : {NoCopyYet, CopyThroughALink, LinkToNothing}) {
        SCOPED_TRACE(names[kept]);
        vrtest::run("rm -rf '" + dir.path() + "'/*");
        ASSERT_EQ(mkdir(persist().c_str(), 0755), 0);
        const std::string target = persist() + "/flash1.img", link = dir.file("flash1.img");
        const std::string damaged(5000, 'x');
        vrtest::write_file(target, damaged);
        ASSERT_EQ(symlink("persist/flash1.img", link.c_str()), 0);
        std::string keptAt = target + ".bad";
        if (kept != NoCopyYet) {
            ASSERT_EQ(mkdir(dir.file("elsewhere").c_str(), 0755), 0);
            keptAt = dir.file("elsewhere/kept");
            if (kept == CopyThroughALink) vrtest::write_file(keptAt, "an older copy");
            ASSERT_EQ(symlink(keptAt.c_str(), (target + ".bad").c_str()), 0);
        }
        configure(1);
        usePaths(link, "");
        clearLog();
        EXPECT_EQ(FSH_Init(&cfg), FSH_ERR_NOT_INIT);
        EXPECT_EQ(kept != NoCopyYet, is_link(target + ".bad"));
        EXPECT_FALSE(exists(link + ".bad"));
        EXPECT_FALSE(exists(target + ".bad.tmp"));
        std::string log = logText();
        if (kept != LinkToNothing) {
            EXPECT_TRUE(vrtest::read_file(keptAt) == damaged);
            EXPECT_EQ(vrtest::count_of(log, "\n"), 1) << log;
            EXPECT_EQ(vrtest::count_of(log, "flash image " + link + " is damaged; kept as " + target + ".bad, replaced"),
                      1)
                << log;
        } else {
            char real[PATH_MAX];
            ASSERT_NE(realpath(dir.file("elsewhere").c_str(), real), nullptr);
            EXPECT_FALSE(exists(keptAt));
            EXPECT_EQ(said(), "ERROR: flash image copy " + target + ".bad is a symbolic link to nothing at " + real +
                                  "/kept: the damaged image is not kept; a file made there (an empty one will do) "
                                  "keeps the next damaged image\n"
                                  "WARNING: flash image " + link +
                                  " is damaged; replaced by a new image with the factory defaults\n");
        }
        ASSERT_EQ(FSH_Format(0, 0), 0);
        ASSERT_EQ(FSH_Init(&cfg), 0);
        put(4, pattern(4, 9));
        ASSERT_EQ(FSH_DeInit(), 0);
        EXPECT_TRUE(is_link(link));
        EXPECT_TRUE(holds_image(target));
        if (kept != LinkToNothing) EXPECT_TRUE(vrtest::read_file(keptAt) == damaged);
        else EXPECT_FALSE(exists(keptAt));
    }
}

// A link that names nothing (the folder it leads to not there, the file
// removed) is refused with one line naming where it leads and left as it
// is: nothing is made at its target, at start or at a flush. A relative
// link leads from its own folder, a link to a link to the last one's
// target. Once the target is back, or an empty file is made where the line
// says, the image is written there (the next flush says so once; an empty
// file at start is taken as a new image).
TEST_F(FshLinks, LinkToNothingIsRefusedAndLeft) {
    enum Layout { Relative, Absolute, UpFromItsFolder, LinkToLink };
    const char* layouts[] = {"relative link", "absolute link", "relative link from a sub-folder", "link to a link"};
    struct Copy {
        int copy;
        bool two;
    };
    for (Layout l : {Relative, Absolute, UpFromItsFolder, LinkToLink}) {
        for (bool atFlush : {false, true}) {
            for (Copy c : {Copy{1, false}, Copy{1, true}, Copy{2, true}}) {
                for (bool emptyMade : {false, true}) {
                    const std::string n = std::to_string(c.copy);
                    SCOPED_TRACE(std::string(layouts[l]) + (atFlush ? ", at a flush" : ", at start") + ", copy " + n +
                                 (c.two ? " of two" : " of one") +
                                 (emptyMade ? ", an empty file made at the target" : ", the target back"));
                    vrtest::run("rm -rf '" + dir.path() + "'/*");
                    makeImages(c.two);
                    const std::string name = "flash" + n + ".img", target = persist() + "/" + name;
                    std::string link = dir.file(name), text = "persist/" + name;
                    std::vector<std::pair<std::string, std::string>> links;   // each link and its text
                    switch (l) {
                    case Relative: break;
                    case Absolute: text = target; break;
                    case UpFromItsFolder:
                        ASSERT_EQ(mkdir(dir.file("conf").c_str(), 0755), 0);
                        link = dir.file("conf/" + name);
                        text = "../persist/" + name;
                        break;
                    case LinkToLink:
                        ASSERT_EQ(symlink(text.c_str(), dir.file("mid").c_str()), 0);
                        links.push_back({dir.file("mid"), text});
                        text = dir.file("mid");
                        break;
                    }
                    ASSERT_EQ(symlink(text.c_str(), link.c_str()), 0);
                    links.push_back({link, text});
                    const std::string other = persist() + "/flash" + std::to_string(3 - c.copy) + ".img";
                    usePaths(c.copy == 1 ? link : other, !c.two ? "" : c.copy == 2 ? link : other);
                    char real[PATH_MAX];
                    ASSERT_NE(realpath(persist().c_str(), real), nullptr);
                    const std::string shown = std::string(real) + "/" + name;
                    const std::string line = "ERROR: flash image file " + link + " is a symbolic link to nothing at " + shown +
                                             ": ";
                    const std::string saved = vrtest::read_file(target);
                    const std::string flushes = c.two ? (c.copy == 1 ? "-101 0 -101 0" : "0 -101 0 -101")
                                                      : "-101 -101 -101 -101";
                    ASSERT_EQ(rename(target.c_str(), (target + "~").c_str()), 0);
                    clearLog();
                    if (!atFlush) {
                        EXPECT_EQ(FSH_Init(&cfg), FSH_ERR_HOST_FILE);
                        FSH_DeInit();
                        EXPECT_EQ(said(), line + "not used; a file made there (an empty one will do) is taken as a new "
                                                 "image\n");
                    } else {
                        ASSERT_EQ(rename((target + "~").c_str(), target.c_str()), 0);
                        ASSERT_EQ(FSH_Init(&cfg), 0);
                        ASSERT_EQ(rename(target.c_str(), (target + "~").c_str()), 0);
                        clearLog();
                        // Four flushes, two of them to this copy with two copies.
                        EXPECT_EQ(putAll({6, 7, 8, 9}), flushes);
                        EXPECT_EQ(said(), line + "the image is not saved; a file made there (an empty one will do) "
                                                 "takes it at the next flush\n");
                    }
                    for (const auto& k : links) {
                        EXPECT_TRUE(is_link(k.first)) << k.first;
                        EXPECT_EQ(link_text(k.first), k.second) << k.first;
                    }
                    EXPECT_FALSE(exists(target));
                    EXPECT_FALSE(exists(target + ".tmp"));
                    EXPECT_FALSE(exists(link + ".tmp"));
                    EXPECT_TRUE(vrtest::read_file(target + "~") == saved);

                    // What an operator does: the file back, or an empty one
                    // made at the target the line names.
                    if (emptyMade) {
                        std::string log = said();
                        const std::string mark = " is a symbolic link to nothing at ";
                        size_t at = log.find(mark), end = log.find(": ", at);
                        ASSERT_NE(at, std::string::npos) << log;
                        ASSERT_NE(end, std::string::npos) << log;
                        at += mark.size();
                        vrtest::write_file(log.substr(at, end - at), "");
                    } else {
                        ASSERT_EQ(rename((target + "~").c_str(), target.c_str()), 0);
                    }
                    clearLog();
                    if (!atFlush) {
                        // A new image with one copy; else the other copy's.
                        int r = FSH_Init(&cfg);
                        if (emptyMade && !c.two) {
                            EXPECT_EQ(r, FSH_ERR_NOT_INIT);
                            ASSERT_EQ(FSH_Format(0, 0), 0);
                            ASSERT_EQ(FSH_Init(&cfg), 0);
                        } else {
                            ASSERT_EQ(r, 0);
                            EXPECT_EQ(get(1), pattern(1, 31));
                        }
                        EXPECT_EQ(putAll({10, 11}), "0 0");
                        EXPECT_EQ(said(), "");
                    } else {
                        EXPECT_EQ(putAll({10, 11, 12, 13}), "0 0 0 0");
                        EXPECT_EQ(said(), "INFO: flash image file " + link + " saved again\n");
                    }
                    ASSERT_EQ(FSH_DeInit(), 0);
                    for (const auto& k : links) EXPECT_TRUE(is_link(k.first)) << k.first;
                    EXPECT_TRUE(is_regular(target));
                    EXPECT_TRUE(holds_image(target));
                    EXPECT_FALSE(vrtest::read_file(target) == saved);
                    // The image the link leads to holds this run's files.
                    usePaths(c.copy == 1 ? target : other, !c.two ? "" : c.copy == 2 ? target : other);
                    ASSERT_EQ(FSH_Init(&cfg), 0);
                    EXPECT_EQ(get(11), pattern(11, 25));
                    ASSERT_EQ(FSH_DeInit(), 0);
                }
            }
        }
    }
    // The flush's temporary file a link to nothing is refused as any link
    // there: a file made where it leads would not lift that, so the line
    // names no place; nothing is made there.
    vrtest::run("rm -rf '" + dir.path() + "'/*");
    makeImages(false);
    const std::string image = persist() + "/flash1.img", tmp = image + ".tmp";
    ASSERT_EQ(symlink("nowhere", tmp.c_str()), 0);
    ASSERT_EQ(FSH_Init(&cfg), 0);
    clearLog();
    EXPECT_EQ(putAll({6, 7}), "-101 -101");
    EXPECT_EQ(said(), "ERROR: flash image flush file " + tmp +
                          " is a symbolic link to nothing, not a regular file: the image is not saved\n");
    FSH_DeInit();
    EXPECT_TRUE(is_link(tmp));
    EXPECT_FALSE(exists(persist() + "/nowhere"));
}

// A flush on a full file system (a small tmpfs in a mount namespace of a
// child, or a file size limit) fails each time and keeps the old file
// whole; it is said once per copy, with the path and the reason, and the
// first flush that works again says so once.
TEST_F(FshLinks, FullFileSystemIsSaidOnceAndItsEndOnce) {
    enum Full { Tmpfs, SizeLimit };
    for (Full full : {Tmpfs, SizeLimit}) {
        for (bool linked : {false, true}) {
            for (bool two : {false, true}) {
                std::string what = std::string(full == Tmpfs ? "full tmpfs" : "file size limit") +
                                   (linked ? ", through links" : ", plain paths") + (two ? ", two copies" : ", one copy");
                SCOPED_TRACE(what);
                vrtest::run("rm -rf '" + dir.path() + "'/*");
                ASSERT_EQ(mkdir(persist().c_str(), 0755), 0);
                int copies = two ? 2 : 1;
                std::vector<std::string> paths, targets;
                for (int n = 1; n <= copies; ++n) {
                    targets.push_back(persist() + "/flash" + std::to_string(n) + ".img");
                    paths.push_back(linked ? dir.file("flash" + std::to_string(n) + ".img") : targets.back());
                }
                vrtest::ChildRun r = vrtest::run_in_child([&]() -> int {
                    if (full == Tmpfs &&
                        (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                         mount("tmpfs", persist().c_str(), "tmpfs", 0, "size=256k") != 0)) {
                        printf("skip\n");
                        return 0;
                    }
                    for (int n = 0; n < copies; ++n) {
                        vrtest::write_file(targets[n], "");
                        if (linked) symlink(targets[n].c_str(), paths[n].c_str());
                    }
                    configure(1, 0, two);
                    usePaths(paths[0], two ? paths[1] : "");
                    if (FSH_Init(&cfg) != FSH_ERR_NOT_INIT || FSH_Format(0, 0) != 0 || FSH_Init(&cfg) != 0) return 10;
                    printf("before: %s\n", putAll({1, 2}).c_str());
                    std::vector<std::string> before;
                    for (const std::string& t : targets) before.push_back(vrtest::read_file(t));
                    // Full.
                    struct rlimit old;
                    getrlimit(RLIMIT_FSIZE, &old);
                    std::string filler = persist() + "/filler";
                    if (full == Tmpfs) {
                        FILE* f = fopen(filler.c_str(), "wb");
                        static char block[4096];
                        while (f && fwrite(block, 1, sizeof block, f) == sizeof block && fflush(f) == 0) {
                        }
                        if (f) fclose(f);
                    } else {
                        signal(SIGXFSZ, SIG_IGN);
                        struct rlimit lim = old;
                        lim.rlim_cur = 32768;
                        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 11;
                    }
                    clearLog();
                    printf("full: %s\n", putAll({3, 4, 5, 6}).c_str());
                    std::string same, left;
                    for (int n = 0; n < copies; ++n) {
                        same += vrtest::read_file(targets[n]) == before[n] ? "kept " : "changed ";
                        left += exists(targets[n] + ".tmp") || exists(paths[n] + ".tmp") ? "tmp " : "none ";
                    }
                    printf("files: %s| %s\n", same.c_str(), left.c_str());
                    // Room again.
                    if (full == Tmpfs) remove(filler.c_str());
                    else setrlimit(RLIMIT_FSIZE, &old);
                    printf("room: %s\n", putAll({7, 8, 9, 10}).c_str());
                    if (FSH_DeInit() != 0) return 12;
                    std::string kinds;
                    for (const std::string& p : paths) kinds += is_link(p) ? "link " : is_regular(p) ? "file " : "other ";
                    printf("kinds: %s\n", kinds.c_str());
                    if (FSH_Init(&cfg) != 0) return 13;
                    bool all = true;
                    for (int16_t id = 1; id <= 10; ++id) all = all && get(id) == pattern((uint16_t)id, 25);
                    printf("data: %s\n", all ? "all" : "lost");
                    FSH_DeInit();
                    return 0;
                });
                ASSERT_EQ(r.status, 0) << r.out << r.err;
                if (r.out == "skip\n") {
                    std::cout << "[  SKIPPED ] " << what << ": no mount namespace here\n";
                    continue;
                }
                std::string kind = linked ? "link " : "file ";
                std::string expect = std::string("before: 0 0\n") + "full: -101 -101 -101 -101\n" + "files: kept " +
                                     (two ? "kept " : "") + "| none " + (two ? "none " : "") + "\n" +
                                     "room: 0 0 0 0\n" + "kinds: " + kind + (two ? kind : "") + "\n" + "data: all\n";
                EXPECT_EQ(r.out, expect);
                std::string log = logText();
                EXPECT_EQ(vrtest::count_of(log, "\n"), 2 * copies) << log;
                const char* reason = full == Tmpfs ? "No space left on device" : "File too large";
                for (int n = 0; n < copies; ++n) {
                    EXPECT_EQ(vrtest::count_of(log, "ERROR: flash image file " + paths[n] + ": cannot write " + targets[n] +
                                                        ".tmp: " + reason + ": the image is not saved\n"),
                              1)
                        << log;
                    EXPECT_EQ(vrtest::count_of(log, "INFO: flash image file " + paths[n] + " saved again\n"), 1) << log;
                }
                // The failures before their end.
                EXPECT_LT(log.find("ERROR: "), log.find("INFO: ")) << log;
            }
        }
    }
}

}  // namespace
