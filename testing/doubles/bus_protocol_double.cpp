/*
 * Counts, indexes and empties the kavex_protocols list for tests, walking it from the head on each
 * count or lookup.
 */
#include "bus_protocol_double.h"

#include "protocol_package.h"

BusProtocolsView g_busProtocols;

size_t BusProtocolsView::size() const {
    PROTOCOL_create_list();
    size_t n = 0;
    for (LIST_NODE* p = LIST_HeadNode(&kavex_protocols); p; p = LIST_NextNode(p))
        ++n;
    return n;
}

KAVEX_PROTOCOL_PACKAGE* BusProtocolsView::operator[](size_t i) const {
    PROTOCOL_create_list();
    // The index counts down along the walk, so i = 2 stops at the third node; past the end gives
    // null.
    for (LIST_NODE* p = LIST_HeadNode(&kavex_protocols); p; p = LIST_NextNode(p), --i)
        if (i == 0)
            return reinterpret_cast<KAVEX_PROTOCOL_PACKAGE*>(p);
    return nullptr;
}

void BusProtocolsView::clear() { PROTOCOL_reset_list(); }
