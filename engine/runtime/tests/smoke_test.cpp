/*
 * Prints the first byte of 0x01020304, 4 on a little-endian host, and round-trips a file.
 */
#include <gtest/gtest.h>
#include <cstdint>
#include "vr_test.h"
TEST(Smoke, ByteOrder) {
    uint32_t x = 0x01020304;
    printf("first byte %d\n", *(unsigned char*)&x);
    vrtest::TempDir d;
    vrtest::write_file(d.file("a"), "hello");
    EXPECT_EQ(vrtest::read_file(d.file("a")), "hello");
}
