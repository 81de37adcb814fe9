// The flash image's host files and the flush's temporary file with every
// kind of thing that is not a regular file: the call returns at once with
// one application-log line naming the path and what is there, and the thing
// is left as it was.
#include <sys/stat.h>
#include <unistd.h>

#include "fsh_fixture.h"
#include "vr_file_kinds.h"
#include "vr_test.h"
#include "vr_hang_guard.h"

namespace {

using namespace fshtest;
using vrtest::SpecialKind;

std::string kind_word(SpecialKind k, bool link) {
    std::string w;
    switch (k) {
    case vrtest::LonePipe:
    case vrtest::FedPipe: w = "a named pipe"; break;
    case vrtest::Folder: w = "a folder"; break;
    case vrtest::NullDevice:
    case vrtest::ZeroDevice: w = "a character device"; break;
    case vrtest::Socket: w = "a socket"; break;
    case vrtest::DevZeroLink: return "a symbolic link to a character device";
    case vrtest::RegularFile: w = "a regular file"; break;
    }
    return (link ? "a symbolic link to " : "") + w;
}

class FshKinds : public FshTest {
protected:
    // Plants k at path, runs fn in a child within the hang guard and checks
    // its outcome, the one line and that the thing is untouched.
    void check(const std::string& what, const std::string& path, SpecialKind k, bool link,
               const std::function<std::string()>& fn, const std::string& want, const std::string& line) {
        SCOPED_TRACE(what + ": " + vrtest::special_case(k, link));
        vrtest::Planted p = vrtest::plant_kept(path, k, link);
        if (!p.special.made) {
            ASSERT_TRUE(vrtest::is_device_node(k)) << "could not plant";
            return;
        }
        vrtest::write_file(dir.file("Kavex.log"), "");
        EXPECT_EQ(vrtest::bounded_outcome(fn), want + " | ");
        std::string text = vrtest::read_file(dir.file("Kavex.log"));
        EXPECT_EQ(vrtest::count_of(text, "\n"), 1) << text;
        EXPECT_EQ(vrtest::count_of(text, "ERROR: " + line + " " + path + " is " + kind_word(k, link) + ", not a regular file: "),
                  1)
            << text;
        EXPECT_EQ(vrtest::changed_since(p), "");
        vrtest::remove_planted(p);
    }
};

// Host file 1 or 2 of another kind: the initialisation fails (no host file)
// at once.
TEST_F(FshKinds, HostFileOfAnotherKind) {
    for (bool second : {false, true}) {
        for (SpecialKind k : vrtest::special_kinds) {
            for (bool link : {false, true}) {
                configure(1, 0, true);
                std::string path = second ? path2() : path1();
                check(second ? "host file 2" : "host file 1", path, k, link,
                      [&] {
                          int r = FSH_Init(&cfg);
                          FSH_DeInit();
                          return std::to_string(r);
                      },
                      "-101", "flash image file");
                remove(path1().c_str());
                remove(path2().c_str());
            }
        }
    }
}

// The flush's temporary file, or the host file replaced meanwhile, of
// another kind: the flush fails at once and says it once (a second flush
// and the last flush of the stop say nothing more).
TEST_F(FshKinds, FlushToAnotherKind) {
    for (bool replaced : {false, true}) {
        for (SpecialKind k : vrtest::special_kinds) {
            for (bool link : {false, true}) {
                start(1);
                put(5, pattern(5, 40));
                std::string path = replaced ? path1() : path1() + ".tmp";
                if (replaced) {
                    ASSERT_EQ(remove(path1().c_str()), 0);
                }
                check(replaced ? "host file replaced" : "temporary file", path, k, link,
                      [&] {
                          // The close of a written file flushes.
                          std::string out;
                          for (int16_t id : {6, 7}) {
                              FSH_FILE_HANDLE* h = nullptr;
                              std::vector<uint16_t> data = pattern(id, 20);
                              FSH_Open(0, id, FSH_MODE_W, &h);
                              FSH_Write(0, data.data(), (int16_t)data.size(), h);
                              out += std::to_string(FSH_Close(0, h)) + (id == 6 ? " " : "");
                          }
                          FSH_DeInit();
                          return out;
                      },
                      "-101 -101", replaced ? "flash image file" : "flash image flush file");
                FSH_DeInit();
                remove(path1().c_str());
            }
        }
    }
}

}  // namespace
