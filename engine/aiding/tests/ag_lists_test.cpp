// Assistance PRN lists and handover slots.
#include <gtest/gtest.h>

#include <vector>

#include "ag_data.h"

namespace {

// Copies only as many words as the list's own count reports, so zeros after the last entry don't
// show; tests that care about them read the array directly.
std::vector<uint16_t> entries(const uint16_t* list) {
    return std::vector<uint16_t>(list, list + sdb_agps_PrnListCount(list));
}

// Writes the entries directly instead of through sdb_agps_PrnListAdd, so that a test can set up
// repeated PRNs such as {4, 4}. There is no bound check: prns must fit the list.
void fill(uint16_t* list, std::vector<uint16_t> prns) {
    sdb_agps_PrnListClear(list, 0);
    for (size_t i = 0; i < prns.size(); ++i)
        list[i] = prns[i];
}

}  // namespace

// A result above 0 is the one-based position of the new entry: 7 added to {3, 5} gives 3. A PRN
// already present once gives 20, one present twice -1, a full list -2 and a PRN outside 1 to 32
// gives -3.
TEST(AgLists, AddRefusesOutOfRangeDuplicatesAndFullList) {
    struct Case {
        std::vector<uint16_t> before;
        uint16_t prn;
        int16_t result;
        std::vector<uint16_t> after;
    };
    std::vector<uint16_t> full;
    for (uint16_t p = 1; p <= 20; ++p)
        full.push_back(p);
    const Case cases[] = {
        {{3}, 0, -3, {3}},
        {{3}, 33, -3, {3}},
        {{3}, 0xFFFF, -3, {3}},
        {{3, 5}, 5, 20, {3, 5}},
        {{3, 5}, 7, 3, {3, 5, 7}},
        {{}, 32, 1, {32}},
        {{4, 4}, 4, -1, {4, 4}},
        {full, 21, -2, full},
    };
    uint16_t list[AG_LIST_WORDS];
    for (const Case& c : cases) {
        fill(list, c.before);
        EXPECT_EQ(sdb_agps_PrnListAdd(list, c.prn, 0), c.result) << c.prn;
        EXPECT_EQ(entries(list), c.after) << c.prn;
        // The word behind the last entry must stay 0 in every case, the full list included.
        EXPECT_EQ(list[AG_LIST_ENTRIES], 0);
    }
}

TEST(AgLists, RemoveKeepsOrderAndRefusesAbsentOrRepeated) {
    uint16_t list[AG_LIST_WORDS];
    fill(list, {3, 5, 7});
    EXPECT_EQ(sdb_agps_PrnListRemove(list, 3, 0), 0);
    EXPECT_EQ(entries(list), (std::vector<uint16_t>{5, 7}));
    EXPECT_EQ(sdb_agps_PrnListRemove(list, 9, 0), -1);
    // Unused words hold 0, so a request for PRN 0 must not match one of them.
    EXPECT_EQ(sdb_agps_PrnListRemove(list, 0, 0), -1);
    fill(list, {6, 6, 8});
    EXPECT_EQ(sdb_agps_PrnListRemove(list, 6, 0), -1);
    // A full list: the last entry moves down and the end stays 0.
    std::vector<uint16_t> full;
    for (uint16_t p = 1; p <= 20; ++p)
        full.push_back(p);
    fill(list, full);
    EXPECT_EQ(sdb_agps_PrnListRemove(list, 1, 0), 0);
    EXPECT_EQ(sdb_agps_PrnListCount(list), 19);
    EXPECT_EQ(list[18], 20);
    EXPECT_EQ(list[19], 0);
}

TEST(AgLists, DiffKeepsTheOrderOfTheSecondList) {
    uint16_t a[AG_LIST_WORDS], b[AG_LIST_WORDS], out[AG_LIST_WORDS];
    fill(a, {3, 5});
    fill(b, {5, 7, 3, 9});
    // The output starts with four old entries, so the later check of out[2] shows that the 4 there
    // was overwritten with 0.
    fill(out, {1, 2, 4, 6});
    EXPECT_EQ(sdb_agps_PrnListDiff(out, a, b), 2);
    EXPECT_EQ(entries(out), (std::vector<uint16_t>{7, 9}));
    EXPECT_EQ(out[2], 0);
}

TEST(AgHandover, SlotsByPrnAndTheHotSlot) {
    sdb_agps_Init(0);
    EXPECT_EQ(ag_getHot(), nullptr);
    EXPECT_EQ(g_ag_maskHot, 0u);
    EXPECT_EQ(sdb_agps_handover_GetPtrFree(0), nullptr);
    EXPECT_EQ(sdb_agps_handover_GetPtrFree(33), nullptr);
    EXPECT_EQ(sdb_agps_handover_GetPtr(40), nullptr);

    const uint16_t prns[3] = {9, 4, 17};
    const uint32_t times[3] = {500, 0, 500};
    for (int i = 0; i < 3; ++i) {
        // The call only finds a slot; writing the PRN below claims it. Without that, the next
        // round would not get the following slot.
        AG_HANDOVER* s = sdb_agps_handover_GetPtrFree(prns[i]);
        ASSERT_EQ(s, &g_ag_dataHandover[i]);
        s->prn = prns[i];
        s->v[AG_HO_ACQ_TIME] = times[i];
    }
    // PRN 4 already has a slot, which is returned although others are still free.
    EXPECT_EQ(sdb_agps_handover_GetPtrFree(4), &g_ag_dataHandover[1]);
    // Equal times keep the earlier slot; the first slot in use names the mask.
    EXPECT_EQ(ag_getHot(), &g_ag_dataHandover[0]);
    // Bit 8 stands for PRN 9, the PRN of slot 0. It stays set below even when slot 2, with the
    // later time 501, becomes the hot one.
    EXPECT_EQ(g_ag_maskHot, 1u << 8);
    g_ag_dataHandover[2].v[AG_HO_ACQ_TIME] = 501;
    EXPECT_EQ(ag_getHot(), &g_ag_dataHandover[2]);
    EXPECT_EQ(g_ag_maskHot, 1u << 8);

    // Claims all remaining slots, so a new PRN finds none while PRN 17 still finds its own.
    for (uint16_t p = 18; p < 18 + AG_HANDOVER_SLOTS - 3; ++p)
        sdb_agps_handover_GetPtrFree(p)->prn = p;
    EXPECT_EQ(sdb_agps_handover_GetPtrFree(32), nullptr);
    EXPECT_NE(sdb_agps_handover_GetPtrFree(17), nullptr);
    sdb_agps_Init(0);
    EXPECT_EQ(sdb_agps_handover_GetPtr(17), nullptr);
}
