// Integrity class lookup: entry positions of GPS and SBAS PRNs in the three
// table kinds, the value-to-class mapping, refusal of other PRNs and kinds
// without reading outside the tables, and agreement with the database's
// setter and reader.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "int_util.h"
#include "krn_trace.h"
#include "sdb_int.h"

namespace {

// A section 4 message with all three tables at `fill` and, past the tables,
// words whose every nibble would read as class -1.
std::vector<QbpMsg> Tables(uint16_t fill) {
    std::vector<QbpMsg> m(INT_MSG_MIN_WORDS + 64, 0x1111);
    for (int k = 0; k < INT_KINDS * INT_KIND_WORDS; ++k)
        m[INT_TABLE_W_FIRST + k] = fill;
    return m;
}

bool Asserted(uint16_t line) {
    return QPOS_assertMsg[0] == 0x0503 && QPOS_assertMsg[3] == line;
}

struct Pos {
    uint16_t prn;
    uint16_t word;   // within a kind
    uint16_t shift;
};

// Entry positions written out from the table layout: entry i in word i / 4 at
// bits 4 (i mod 4); GPS entry = PRN, SBAS entry = PRN - 87.
const Pos kPositions[] = {
    {1, 0, 4},  {3, 0, 12}, {4, 1, 0},   {31, 7, 12}, {32, 8, 0},
    {120, 8, 4}, {123, 9, 0}, {137, 12, 8}, {138, 12, 12},
};

TEST(IntUtil, EntryPositionAndClassOfEveryValue) {
    const int16_t want[16] = {-1, -1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (const Pos& p : kPositions)
        for (uint16_t kind = 0; kind < 3; ++kind)
            for (uint16_t v = 0; v < 16; ++v) {
                // Every other nibble is 2 (class 0); only the PRN's entry differs.
                std::vector<QbpMsg> m = Tables(0x2222);
                uint16_t& w = m[6 + 13 * kind + p.word];
                w = (uint16_t)((w & ~(0xFu << p.shift)) | (v << p.shift));
                EXPECT_EQ(INT_get_integrity_status(m.data(), kind, p.prn), want[v])
                    << "prn " << p.prn << " kind " << kind << " value " << v;
                // The other kinds still read the default.
                for (uint16_t other = 0; other < 3; ++other) {
                    if (other != kind) {
                        EXPECT_EQ(INT_get_integrity_status(m.data(), other, p.prn), 0);
                    }
                }
            }
}

TEST(IntUtil, DefaultTablesGiveNoInformation) {
    std::vector<QbpMsg> m = Tables(0x2222);
    for (uint16_t kind = 0; kind < 3; ++kind) {
        for (uint16_t prn = 1; prn <= 32; ++prn)
            EXPECT_EQ(INT_get_integrity_status(m.data(), kind, prn), 0);
        for (uint16_t prn = 120; prn <= 138; ++prn)
            EXPECT_EQ(INT_get_integrity_status(m.data(), kind, prn), 0);
    }
}

// Other PRNs and kinds are reported and read nothing: past the tables every
// nibble would give -1, and under the address sanitizer the message ends
// right after the tables.
TEST(IntUtil, OtherPrnsAndKindsAreReportedAndReadNothing) {
    struct Case {
        uint16_t prn, kind;
    } cases[] = {{0, 0}, {33, 0}, {119, 1}, {139, 2}, {255, 2}, {0xFFFF, 0}, {1, 3}, {138, 0xFFFF}};
    std::vector<QbpMsg> wide = Tables(0x2222);
    for (const Case& c : cases) {
        memset(QPOS_assertMsg, 0, sizeof QPOS_assertMsg);
        EXPECT_EQ(INT_get_integrity_status(wide.data(), c.kind, c.prn), 0) << c.prn << "/" << c.kind;
        EXPECT_TRUE(Asserted(30)) << c.prn << "/" << c.kind;
        std::vector<QbpMsg> exact(wide.begin(), wide.begin() + INT_MSG_MIN_WORDS);
        EXPECT_EQ(INT_get_integrity_status(exact.data(), c.kind, c.prn), 0);
    }
    memset(QPOS_assertMsg, 0, sizeof QPOS_assertMsg);
    EXPECT_EQ(INT_get_integrity_status(nullptr, 0, 1), 0);
    EXPECT_TRUE(Asserted(30));
}

// The database's setter writes the tables, and its reader (source 2 first,
// then source 0) answers through this lookup.
TEST(IntUtil, AgreesWithTheDatabaseSetterAndReader) {
    SDB_INT_init();
    SDB_INT_clear(1);   // loaded, every entry 2
    const uint16_t prns[] = {1, 2, 3, 4, 5, 17, 31, 32, 120, 121, 122, 123, 130, 137, 138};
    for (uint16_t prn : prns)
        for (uint16_t v0 = 0; v0 <= 4; ++v0)
            for (uint16_t v2 = 0; v2 <= 4; ++v2) {
                SDB_INT_SetHealthStatus(prn, 0, v0);
                SDB_INT_SetHealthStatus(prn, 2, v2);
                const int16_t c0 = SDB_INT_lookup[v0], c2 = SDB_INT_lookup[v2];
                EXPECT_EQ(INT_get_integrity_status(SDB_INT_data.msg, 0, prn), c0);
                EXPECT_EQ(INT_get_integrity_status(SDB_INT_data.msg, 2, prn), c2);
                EXPECT_EQ(SDB_INT_GetIntegrityStatus(prn), c2 != 0 ? c2 : c0) << prn;
            }
}

}  // namespace
