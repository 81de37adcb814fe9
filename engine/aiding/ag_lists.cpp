// Assistance PRN lists, handover slots, per-satellite search state and the
// reset of the feature's state.
#include <cstring>

#include "ag_data.h"

// Stores the feature's PRN lists, handover slots and satellite words, with the functions that keep
// them in order. A list is filled from the front and ends at its first zero: adding takes the
// first empty entry and removing closes the gap, so a walk may stop at zero. Twenty entries are
// usable, and the last word stays zero as an end mark. Handover slots are keyed by PRN, with zero
// for a free one, and ag_getHot picks the latest.
uint16_t g_ag_listAcq[AG_LIST_WORDS];
uint16_t g_ag_listFound[AG_LIST_WORDS];
uint16_t g_ag_listHandoverExpected[AG_LIST_WORDS];
uint16_t g_ag_listTrack[AG_LIST_WORDS];
uint16_t g_ag_listFailed[AG_LIST_WORDS];
AG_HANDOVER g_ag_dataHandover[AG_HANDOVER_SLOTS];
uint16_t g_ag_acqPrn[AG_PRN_MAX + 1];
uint32_t g_ag_maskHot;
uint16_t g_ag_count_track;
uint16_t g_ag_roundsPhase2;
uint16_t g_ag_bitsync_available;
uint16_t g_ag_first_fix;
uint16_t g_ag_delayServerToClient;
uint16_t g_ag_qbpSharedIndex;
uint16_t g_ag_paramFirmwareVersion[8];
uint16_t g_ag_paramProtocolSwitch[8];

static bool gps_prn(uint16_t prn) { return prn >= 1 && prn <= AG_PRN_MAX; }

// A new entry returns its position from 1 to 20, and a PRN already listed returns 20, so only a
// negative result means failure: -3 for a bad PRN, -2 for a full list, -1 for a duplicate.
int16_t sdb_agps_PrnListAdd(uint16_t* list, uint16_t prn, uint16_t tag) {
    (void)tag;
    if (!gps_prn(prn))
        return -3;
    int n = 0;
    for (int i = 0; i < AG_LIST_ENTRIES; ++i)
        if (list[i] == prn)
            ++n;
    if (n > 1)
        return -1;
    if (n == 1)
        return AG_LIST_ENTRIES;
    for (int i = 0; i < AG_LIST_ENTRIES; ++i)
        if (list[i] == 0) {
            list[i] = prn;
            return (int16_t)(i + 1);
        }
    return -2;
}

int16_t sdb_agps_PrnListRemove(uint16_t* list, uint16_t prn, uint16_t tag) {
    (void)tag;
    int end = 0, n = 0, at = -1;
    for (end = 0; end < AG_LIST_ENTRIES; ++end) {
        if (list[end] == prn) {
            ++n;
            at = end;
        }
        if (list[end] == 0)
            break;
    }
    // PRN 0 would match the end mark and look like one hit, so it is refused separately.
    if (n != 1 || prn == 0)
        return -1;
    // Removing 9 from 5, 9, 12 leaves 5, 12 with no hole.
    for (int i = at; i < AG_LIST_ENTRIES - 1; ++i)
        list[i] = list[i + 1];
    list[AG_LIST_ENTRIES - 1] = 0;
    return 0;
}

// Present is 0 and absent is -1, the reverse of a truth value. The whole array is scanned, so PRN
// 0 is reported present when any entry is empty.
int16_t sdb_agps_PrnListTest(const uint16_t* list, uint16_t prn) {
    for (int i = 0; i < AG_LIST_ENTRIES; ++i)
        if (list[i] == prn)
            return 0;
    return -1;
}

void sdb_agps_PrnListCopy(uint16_t* dst, const uint16_t* src, uint16_t tag) {
    (void)tag;
    memmove(dst, src, AG_LIST_WORDS * sizeof(uint16_t));
}

void sdb_agps_PrnListClear(uint16_t* list, uint16_t tag) {
    (void)tag;
    memset(list, 0, AG_LIST_WORDS * sizeof(uint16_t));
}

uint16_t sdb_agps_PrnListGet(const uint16_t* list) { return list[0]; }

uint16_t sdb_agps_PrnListCount(const uint16_t* list) {
    uint16_t n = 0;
    while (n < AG_LIST_ENTRIES && list[n] != 0)
        ++n;
    return n;
}

int16_t sdb_agps_PrnListDiff(uint16_t* out, const uint16_t* a, const uint16_t* b) {
    // The result, the entries of b that a lacks, is built aside so that out may be the same array
    // as a or b.
    uint16_t tmp[AG_LIST_WORDS] = {0};
    int16_t n = 0;
    for (int i = 0; i < AG_LIST_ENTRIES; ++i) {
        if (b[i] == 0)
            continue;
        if (sdb_agps_PrnListTest(a, b[i]) == 0)
            continue;
        tmp[n++] = b[i];
    }
    memcpy(out, tmp, sizeof tmp);
    return n;
}

AG_HANDOVER* sdb_agps_handover_GetPtr(uint16_t prn) {
    if (!gps_prn(prn))
        return nullptr;
    for (AG_HANDOVER& s : g_ag_dataHandover)
        if (s.prn == prn)
            return &s;
    return nullptr;
}

AG_HANDOVER* sdb_agps_handover_GetPtrFree(uint16_t prn) {
    if (!gps_prn(prn))
        return nullptr;
    // Looking for the satellite's own slot first keeps one slot per PRN. A free slot becomes taken
    // only when the caller writes its prn.
    AG_HANDOVER* found = sdb_agps_handover_GetPtr(prn);
    if (found)
        return found;
    for (AG_HANDOVER& s : g_ag_dataHandover)
        if (s.prn == 0)
            return &s;
    return nullptr;
}

AG_HANDOVER* ag_getHot(void) {
    AG_HANDOVER* best = nullptr;
    for (AG_HANDOVER& s : g_ag_dataHandover) {
        if (s.prn == 0)
            continue;
        // The mask is set once, from the first occupied slot, even if that slot has no acquisition
        // time, and stays until sdb_agps_Init.
        if (g_ag_maskHot == 0 && gps_prn(s.prn))
            g_ag_maskHot = 1u << (s.prn - 1);
        uint32_t t = s.v[AG_HO_ACQ_TIME];
        if (t == 0)
            continue;
        // On equal times the earlier slot wins.
        if (!best || t > best->v[AG_HO_ACQ_TIME])
            best = &s;
    }
    return best;
}

// The request write index is not reset; the emptied ring works from any position.
int16_t sdb_agps_Init(int16_t x) {
    (void)x;
    g_ag_first_fix = 0;
    g_ag_maskHot = 0;
    g_ag_count_track = 0;
    g_ag_roundsPhase2 = 0;
    g_ag_bitsync_available = 0;
    g_ag_extraConfReceived = 0;
    memset(g_ag_paramFirmwareVersion, 0, sizeof g_ag_paramFirmwareVersion);
    memset(g_ag_paramProtocolSwitch, 0, sizeof g_ag_paramProtocolSwitch);
    memset(g_ag_requests, 0, sizeof g_ag_requests);
    g_ag_qbpSharedIndex = 0;
    g_ag_delayServerToClient = 0;
    g_ag_assistanceReceived = 0;
    memset(g_ag_acqPrn, 0, sizeof g_ag_acqPrn);
    memset(g_ag_dataHandover, 0, sizeof g_ag_dataHandover);
    sdb_agps_PrnListClear(g_ag_listAcq, 0);
    sdb_agps_PrnListClear(g_ag_listFound, 0);
    sdb_agps_PrnListClear(g_ag_listHandoverExpected, 0);
    sdb_agps_PrnListClear(g_ag_listTrack, 0);
    sdb_agps_PrnListClear(g_ag_listFailed, 0);
    return 0;
}
