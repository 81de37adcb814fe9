// The host port's package list seen as a small array for the bus and
// chip-link tests: g_busProtocols[i] is the i-th package of kavex_protocols,
// clear() empties the list.
#pragma once
#include <cstddef>

#include "qbp_upcalls.h"

struct BusProtocolsView {
    size_t size() const;
    KAVEX_PROTOCOL_PACKAGE* operator[](size_t i) const;
    void clear();
};

extern BusProtocolsView g_busProtocols;
