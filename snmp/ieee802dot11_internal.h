// Internals of the IEEE 802.11 MIB plug-in shared with its tests.
#pragma once
#include <cstdint>

enum {
    DOT11_STATION_CONFIG,
    DOT11_OPERATION,
    DOT11_COUNTERS,
    DOT11_RESOURCE_INFO,
    DOT11_PHY_OPERATION,
    DOT11_PHY_DSSS,
    DOT11_TABLES
};

// Builds the instance OID of a column value and adds it to the agent's
// object database; -1 for a type outside the agent's list.
int dot11_add_column(void* ctx, int table, uint32_t column, int32_t ifindex, uint8_t type,
                     const void* value, uint32_t len);
