/*
 * Checks that webtools_dispatch picks a program by the last part of argv[0] and that the program
 * table holds the expected names in order. The dispatch calls run through capture_run, so their
 * output can be compared and the device root they set stays in the child.
 */
#include <gtest/gtest.h>

#include "capture.h"
#include "fixture_root.h"
#include "rootpath.h"
#include "vr_test.h"
#include "webtools.h"

TEST(Dispatch, ProgramNameSelectsTheEntry) {
    struct { const char* argv0; int status; const char* starts; } cases[] = {
        {"/usr/www/lumatra.cgi", 0, "{\n \"lumatra\": { \"enabled\": 0 }"},
        {"lumatra.cgi", 0, "{\n \"lumatra\""},
        {"./cgi-bin/scanparser", 0, "{\n\t\"scan_status\" : \" \","},
        {"webping", 255, "No IP address specified.\n"},
        {"/usr/bin/webping", 255, "No IP address specified.\n"},
        // Names outside the table print nothing and give 0.
        {"ipscan.cgi.bak", 0, ""},
        {"/usr/www/lumatra", 0, ""},
        {"lumatra.cgi/", 0, ""},
        {"LUMATRA.CGI", 0, ""},
        {"webtools", 0, ""},
        {"", 0, ""},
    };
    FixtureRoot root("lumatra_disabled");
    for (const auto& c : cases) {
        captured r = capture_run([&]() {
            vorn_root_set(root.path().c_str());
            char* argv[] = {const_cast<char*>(c.argv0), nullptr};
            return webtools_dispatch(1, argv);
        });
        EXPECT_EQ(r.status, c.status) << c.argv0;
        // An empty starts matches any output, so the check below compares the whole of it for
        // names that must print nothing.
        EXPECT_EQ(r.out.substr(0, strlen(c.starts)), c.starts) << c.argv0;
        if (!*c.starts) {
            EXPECT_EQ(r.out, "") << c.argv0;
        }
    }
}

TEST(Dispatch, NoProgramNameDoesNothing) {
    captured r = capture_run([]() {
        char* argv[] = {nullptr};
        return webtools_dispatch(0, argv);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

TEST(Dispatch, TableOrder) {
    const char* names[] = {"ipscan.cgi", "webping", "scanparser", "lumatra.cgi", "brmacs.cgi"};
    int i = 0;
    for (const webtools_program* p = webtools_programs; p->name; p++, i++) {
        // Stops before names is read past its end when the table has grown; the check after the
        // loop catches one that has shrunk.
        ASSERT_LT(i, 5);
        EXPECT_STREQ(p->name, names[i]);
    }
    EXPECT_EQ(i, 5);
}
