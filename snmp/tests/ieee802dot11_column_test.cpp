// The plug-in's column adder: instance OIDs per table and the type check.
#include <gtest/gtest.h>

#include "abz/agent_harness.h"
#include "ieee802dot11_internal.h"

namespace {

// Adds one value to each of five tables through the plug-in's column adder and compares the
// agent's dump, then checks that two types it rejects return -1, log an error each and store
// nothing.
TEST(Dot11Column, InstanceOidsAndTypes)
{
    snmpagent::reset();
    int32_t i = 77;
    // The high word comes first: {1, 2} is 1 * 4294967296 + 2, the 4294967298 expected in the
    // dump.
    uint32_t c64[2] = {1, 2};
    const abz_oid oid = {3, {42, 840, 10036}};
    EXPECT_EQ(dot11_add_column(nullptr, DOT11_RESOURCE_INFO, 2, 5, ABZ_INTEGER, &i, 4), 0);
    EXPECT_EQ(dot11_add_column(nullptr, DOT11_PHY_DSSS, 1, 10000, ABZ_GAUGE32, &i, 4), 0);
    EXPECT_EQ(dot11_add_column(nullptr, DOT11_COUNTERS, 14, 3, ABZ_COUNTER64, c64, 8), 0);
    // An object identifier passes length 0, as its abz_oid carries its own count; the first
    // element 42 prints as 1.2 (1 * 40 + 2).
    EXPECT_EQ(dot11_add_column(nullptr, DOT11_OPERATION, 9, 3, ABZ_OBJECT_ID, &oid, 0), 0);
    EXPECT_EQ(dot11_add_column(nullptr, DOT11_STATION_CONFIG, 9, 3, ABZ_TIMETICKS, &i, 4), 0);
    EXPECT_EQ(snmpagent::dump(),
              "1.2.840.10036.3.1.2.1.2.5 0x02 77\n"
              "1.2.840.10036.4.5.1.1.10000 0x42 77\n"
              "1.2.840.10036.2.2.1.14.3 0x46 4294967298\n"
              "1.2.840.10036.2.1.1.9.3 0x06 1.2.840.10036\n"
              "1.2.840.10036.1.1.1.9.3 0x43 77\n");
    EXPECT_TRUE(snmpagent::errors().empty());

    EXPECT_EQ(dot11_add_column(nullptr, DOT11_OPERATION, 2, 3, 0x05, &i, 4), -1);
    EXPECT_EQ(dot11_add_column(nullptr, DOT11_OPERATION, 2, 3, 0x44, &i, 4), -1);
    EXPECT_EQ(snmpagent::errors(), (std::vector<std::string>{"invalid type (0x05) specified",
                                                             "invalid type (0x44) specified"}));
    EXPECT_EQ(snmpagent::objects().size(), 5u);
}

}  // namespace
