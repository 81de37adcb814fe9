// The image files read back by an independent reader (python3, native only).
#include "fsh_fixture.h"

using namespace fshtest;

class FshReader : public FshTest {};

TEST_F(FshReader, IndependentReaderSeesTheFilesWritten) {
    for (bool two : {false, true}) {
        SCOPED_TRACE(two ? "two copies" : "one copy");
        // Two sectors are asked for here, and the reader has to report the same number below.
        start(2, 0, two);
        put(3, {1, 2, 3});
        put(700, pattern(7, 40));
        put(5, {9});
        ASSERT_EQ(FSH_Delete(0, 5), 0);
        put(3, {4, 5});  // shrink in place
        ASSERT_EQ(FSH_DeInit(), 0);
        // This is the reader's JSON text, matched literally, so key order and spacing count. The
        // closing brackets straight after file 700 also prove that the deleted file 5 is not
        // listed.
        std::string want = "\"files\": {\"3\": [4, 5], \"700\": [";
        std::vector<uint16_t> p = pattern(7, 40);
        for (size_t i = 0; i < p.size(); ++i) want += (i ? ", " : "") + std::to_string(p[i]);
        want += "]}";
        for (const std::string& path : two ? std::vector<std::string>{path1(), path2()} : std::vector<std::string>{path1()}) {
            std::string out;
            int rc = vrtest::run("python3 " + vrtest::source_dir() + "/engine/storage/tests/data/flash_reader.py " + path, &out);
            EXPECT_EQ(rc, 0) << out;
            EXPECT_NE(out.find(want), std::string::npos) << out.substr(0, 300);
            EXPECT_NE(out.find("\"sectors\": 2"), std::string::npos);
        }
        // Both rounds share one directory, so the images go before the second round; otherwise it
        // would start on the files of the first.
        vrtest::run("rm -f " + dir.path() + "/*");
    }
}
