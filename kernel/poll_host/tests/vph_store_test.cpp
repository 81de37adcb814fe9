// Station store of a polling record: pool capacities, summary blocks,
// hash buckets, removal and cleanup by kind, the page pool's refusal of
// double and foreign frees, and the debug block list changed with
// interrupts disabled.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fakecrv/fakecrv.h"
#include "kshim/kshim.h"
#include "vph_fixture.h"
#include "vph_rec.h"

extern "C" {
// Declared by hand with C linkage, whose symbol names carry no parameter types, so a signature
// that drifts from the C definition would still link and then pass wrong arguments.
struct poll_host_data* vorn_poll_host_data_create(struct ieee80211com* ic, struct ieee80211vap* vap,
                                                  uint32_t role);
void vorn_poll_host_data_destory(struct poll_host_data* data);
void vorn_poll_host_debug_block_sta(struct poll_host_data* data, const uint8_t* mac);
void vorn_poll_host_debug_unblock_sta(struct poll_host_data* data, const uint8_t* mac);
}

namespace {

// Wraps the array so that mac() can return it by value. With mac(...).b the pointer is valid only
// until the end of the full expression, so a test that needs the address again keeps a named Mac.
struct Mac {
    uint8_t b[6];
};

// The fixed prefix leaves two bytes to vary: mac(1, 0x99) is 02:10:20:30:01:99, the text the block
// list test expects in the log.
Mac mac(uint8_t hi, uint8_t last)
{
    return Mac{{0x02, 0x10, 0x20, 0x30, hi, last}};
}

class Store : public ::testing::Test {
protected:
    // Both fakes are reset before the device and record are made, so a test starts without
    // leftovers from the previous one. A fatal failure here makes gtest skip the test body.
    void SetUp() override
    {
        fakecrv_reset();
        kshim_reset();
        const uint8_t m[6] = {2, 0, 0, 0, 0, 1};
        ic_ = fakecrv_dev_create("wifi0", m, 0);
        data_ = vorn_poll_host_data_create(ic_, nullptr, ROLE_AP);
        ASSERT_NE(data_, nullptr);
    }
    // The record goes first and the counters are read last, so each test also checks for leaks and
    // pending timers. Tests can therefore leave stations allocated in the pools.
    void TearDown() override
    {
        vorn_poll_host_data_destory(data_);
        fakecrv_reset();
        EXPECT_EQ(kshim_alloc_outstanding(), 0);
        EXPECT_EQ(kshim_timers_pending(), 0u);
        EXPECT_EQ(kshim_bug_count(), 0u) << kshim_last_bug();
    }
    poll_sta_head** hash() { return vph_sta_buckets(data_); }
    struct ieee80211com* ic_ = nullptr;
    poll_host_data* data_ = nullptr;
};

TEST_F(Store, FullRecordsStopAtTheHundredAndFifth)
{
    std::vector<poll_sta*> v;
    for (int i = 0; i < 104; i++) {
        // The high byte stays 0 for i below 256, so the last byte alone keeps the 104 addresses
        // distinct.
        poll_sta* s = vorn_poll_host_create_sta(data_, mac(static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)).b);
        ASSERT_NE(s, nullptr) << i;
        ASSERT_NE(s->summary, nullptr);
        v.push_back(s);
    }
    EXPECT_EQ(vorn_poll_host_create_sta(data_, mac(9, 9).b), nullptr);
    // a fresh record: rings 0 and 2 of every EVM history full of 0xFF
    EXPECT_EQ(v[5]->a.evm[2].ring[2][63], 0xff);
    // Ring 1 starts at zero, unlike rings 0 and 2.
    EXPECT_EQ(v[5]->b.evm[0].ring[1][0], 0);
    EXPECT_EQ(v[5]->evm_stamp[1], static_cast<uint32_t>(kshim_jiffies()));
    // Freeing one slot from the middle lets the address refused above in, which shows that the
    // refusal came from capacity and not from the address.
    vorn_poll_host_destroy_sta(data_, v[7]);
    EXPECT_NE(vorn_poll_host_create_sta(data_, mac(9, 9).b), nullptr);
    // The pool has not grown to serve the retry.
    EXPECT_EQ(data_->sta_pool->total, 104u);
}

TEST_F(Store, DeferredEntriesStopAtThePoolCapacity)
{
    // 128 slots of a page on the device (32-bit pointers)
    uint32_t total = data_->small_pool->total;
    // Elsewhere the slot count differs with the pointer size, so the loop below uses the pool's
    // own total.
    if (sizeof(void*) == 4) {
        EXPECT_EQ(total, 128u);
    }
    for (uint32_t i = 0; i < total; i++)
        ASSERT_NE(vorn_poll_host_create_sta_def(data_, mac(1, static_cast<uint8_t>(i)).b), nullptr) << i;
    EXPECT_EQ(vorn_poll_host_create_sta_def(data_, mac(2, 0).b), nullptr);
}

TEST_F(Store, RecordWithoutSummaryBlockGivesItsSlotBack)
{
    // Holding one summary block leaves 103, which the loop uses up. The next station then finds
    // the last of the 104 record slots but no summary block, and creation must fail without
    // keeping that slot. Once the held block is freed, the retry needs exactly that slot.
    void* held = vorn_poll_host_page_pool_alloc(data_->summary_pool);
    ASSERT_NE(held, nullptr);
    for (int i = 0; i < 103; i++)
        ASSERT_NE(vorn_poll_host_create_sta(data_, mac(0, static_cast<uint8_t>(i)).b), nullptr);
    EXPECT_EQ(vorn_poll_host_create_sta(data_, mac(1, 1).b), nullptr);
    vorn_poll_host_page_pool_free(data_->summary_pool, held);
    // the record slot of the refused station is free again
    EXPECT_NE(vorn_poll_host_create_sta(data_, mac(1, 1).b), nullptr);
}

TEST_F(Store, BucketsListsAndRemoval)
{
    // a and b share the last byte and differ only in the fifth, so a lookup comparing just the
    // last byte would confuse them.
    Mac a = mac(1, 0x42), b = mac(2, 0x42), c = mac(3, 0x43);
    auto* sa = vorn_poll_host_create_sta(data_, a.b);
    auto* sb = vorn_poll_host_create_sta(data_, b.b);
    auto* sc = vorn_poll_host_create_sta(data_, c.b);
    vorn_poll_host_sta_add(hash(), &data_->sta_list, &sa->h);
    vorn_poll_host_sta_add(hash(), &data_->sta_list, &sb->h);
    // c only in the list
    vorn_poll_host_sta_list_add_tail(&data_->sta_list, &sc->h);

    EXPECT_EQ(vorn_poll_host_sta_hash_find(hash(), a.b), &sa->h);
    EXPECT_EQ(vorn_poll_host_sta_hash_find(hash(), b.b), &sb->h);
    EXPECT_EQ(vorn_poll_host_sta_hash_find(hash(), c.b), nullptr);
    EXPECT_EQ(data_->sta_list, &sb->h);   // newest first
    // The list is now b, a, c: sta_add puts an entry at the front, while c was added at the tail.
    EXPECT_EQ(data_->sta_list->next->next, &sc->h);

    vorn_poll_host_sta_mark_remove(hash(), data_->sta_list, a.b);
    EXPECT_TRUE(sa->h.flags & STA_REMOVE);

    EXPECT_EQ(vorn_poll_host_sta_remove(data_, hash(), &data_->sta_list, a.b), 1);
    EXPECT_EQ(vorn_poll_host_sta_hash_find(hash(), a.b), nullptr);
    EXPECT_EQ(vorn_poll_host_sta_hash_find(hash(), b.b), &sb->h);
    // A return of 0 does not mean that nothing changed: c leaves the list here, yet the result is
    // the same as for the absent station below.
    EXPECT_EQ(vorn_poll_host_sta_remove(data_, hash(), &data_->sta_list, c.b), 0);
    EXPECT_EQ(vorn_poll_host_sta_list_find(data_->sta_list, c.b), nullptr);
    // removing what is not stored does nothing
    EXPECT_EQ(vorn_poll_host_sta_remove(data_, hash(), &data_->sta_list, c.b), 0);
    // A null list pointer is accepted, and the record's own list keeps b.
    vorn_poll_host_sta_list_remove(data_, nullptr, b.b);
    EXPECT_EQ(data_->sta_list, &sb->h);
    EXPECT_EQ(data_->sta_list->next, nullptr);
}

TEST_F(Store, CleanupFreesEachKindToItsAllocator)
{
    // A baseline, since the record built in SetUp may hold allocations of its own.
    int32_t before = fakecrv_alloc_outstanding();
    poll_sta_head* list = nullptr;
    for (int i = 0; i < 3; i++) {
        vorn_poll_host_sta_list_add(&list, &vorn_poll_host_create_sta_lite(data_, mac(4, static_cast<uint8_t>(i)).b)->h);
        vorn_poll_host_sta_list_add(&list, &vorn_poll_host_create_sta_def(data_, mac(5, static_cast<uint8_t>(i)).b)->h);
        vorn_poll_host_sta_list_add(&list, &vorn_poll_host_create_sta(data_, mac(6, static_cast<uint8_t>(i)).b)->h);
    }
    // Nine entries were made but the count rises by 3: only the lite ones come from this
    // allocator, the other six from the pools.
    EXPECT_EQ(fakecrv_alloc_outstanding(), before + 3);
    vorn_poll_host_sta_list_cleanup(data_, &list);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(fakecrv_alloc_outstanding(), before);
    // every pool slot is free again
    for (uint32_t i = 0; i < data_->small_pool->total; i++)
        ASSERT_NE(vorn_poll_host_create_sta_def(data_, mac(7, static_cast<uint8_t>(i)).b), nullptr);
    // Each full record needs a record slot and a summary block, so reaching 104 again shows that
    // cleanup returned both.
    for (int i = 0; i < 104; i++)
        ASSERT_NE(vorn_poll_host_create_sta(data_, mac(8, static_cast<uint8_t>(i)).b), nullptr);
}

TEST_F(Store, PagePoolRefusesDoubleAndForeignFrees)
{
    vph_page_pool* pool = vorn_poll_host_page_pool_create(20, 3, 0);
    ASSERT_NE(pool, nullptr);
    // (20 + 10) rounded down to 4 bytes on the device; an 8-byte head where
    // pointers are 8 bytes
    const uint32_t slot = sizeof(long) == 4 ? 28u : 32u;
    EXPECT_EQ(pool->slot_size, slot);
    // Only 3 objects were requested, but the pool fills whole pages: 4096 / 28 gives 146 slots,
    // 4096 / 32 gives 128.
    EXPECT_EQ(pool->per_page, 4096u / slot);
    EXPECT_EQ(pool->total, 4096u / slot);
    void* a = vorn_poll_host_page_pool_alloc(pool);
    void* b = vorn_poll_host_page_pool_alloc(pool);
    ASSERT_NE(a, b);
    vorn_poll_host_page_pool_free(pool, a);
    // Cleared after the valid free, so a message found below comes from the second one.
    kshim_printk_clear();
    vorn_poll_host_page_pool_free(pool, a);
    EXPECT_NE(std::string(kshim_printk_log()).find("double free"), std::string::npos);
    // an object whose index word points far past the bitmap
    alignas(8) uint8_t foreign[32] = {};
    // These bytes lie in the word just ahead of the pointer passed in. On a little-endian machine
    // it reads 0x007f7f7f, or 8355711, far above 146 or 128 slots.
    foreign[4] = foreign[5] = foreign[6] = 0x7f;
    vorn_poll_host_page_pool_free(pool, foreign + 8);
    EXPECT_NE(std::string(kshim_printk_log()).find("foreign"), std::string::npos);
    void* c = vorn_poll_host_page_pool_alloc(pool);
    void* d = vorn_poll_host_page_pool_alloc(pool);
    EXPECT_EQ(c, a);
    EXPECT_NE(d, b);
    // Had the double free queued the slot twice, c and d would be the same memory.
    EXPECT_NE(d, c);
    vorn_poll_host_page_pool_destroy(pool);
    vorn_poll_host_page_pool_destroy(nullptr);
    // a slot above a page cannot be made
    EXPECT_EQ(vorn_poll_host_page_pool_create(4090, 1, 0), nullptr);
}

TEST_F(Store, PoolCreationUndoesAFailedPage)
{
    for (uint32_t n = 0; n < 4; n++) {
        int32_t before = kshim_alloc_outstanding();
        // Objects of 3000 bytes fit one to a page, so this pool needs five pages. Rounds 0 to 2
        // let n allocations of the first allocator pass and fail the next; round 3 fails a page
        // instead. 99 is high enough to mean no fault.
        fakecrv_alloc_fail_after(n < 3 ? n : 99);
        kshim_alloc_fail_after(n < 3 ? 99 : 3);   // the 4th kernel allocation: a page
        vph_page_pool* pool = vorn_poll_host_page_pool_create(3000, 5, 0);
        // Faults are switched off before the checks, so that later allocations, including other
        // rounds' setup, are not hit.
        fakecrv_alloc_faults_off();
        kshim_alloc_faults_off();
        EXPECT_EQ(pool, nullptr) << n;
        EXPECT_EQ(kshim_alloc_outstanding(), before) << n;
    }
}

TEST_F(Store, DebugBlockListChangesWithInterruptsDisabled)
{
    Mac m = mac(1, 0x99);
    kshim_printk_clear();
    // entries in the block list and in its hash, sampled at every change
    // of the interrupt state
    auto blocked = [&]() -> long {
        // The hash counts 1 and each list entry 10, so 0 is absent, 11 is fully blocked, and 1 or
        // 10 exposes a half-made change.
        long n = vorn_poll_host_sta_hash_find(data_->blocked_hash, m.b) != nullptr;
        for (poll_sta_head* e = data_->blocked_list; e; e = e->next)
            n += 10;
        return n;
    };
    {
        vphtest::IrqProbe probe(blocked);
        vorn_poll_host_debug_block_sta(data_, m.b);
        // Ends the sampling right after the call, so the two answers cover this one operation.
        probe.finish();
        EXPECT_TRUE(probe.changed_inside());
        EXPECT_FALSE(probe.changed_outside());
    }
    EXPECT_FALSE(kshim_irqs_off());
    ASSERT_NE(vorn_poll_host_sta_hash_find(data_->blocked_hash, m.b), nullptr);
    EXPECT_TRUE(data_->blocked_list->flags & STA_LITE);

    vorn_poll_host_debug_block_sta(data_, m.b);
    EXPECT_EQ(data_->blocked_list->next, nullptr);   // still one entry

    {
        vphtest::IrqProbe probe(blocked);
        vorn_poll_host_debug_unblock_sta(data_, m.b);
        probe.finish();
        EXPECT_TRUE(probe.changed_inside());
        EXPECT_FALSE(probe.changed_outside());
    }
    vorn_poll_host_debug_unblock_sta(data_, m.b);
    EXPECT_EQ(data_->blocked_list, nullptr);
    // The whole log is compared, so the four calls must each print one line, in this order, and
    // nothing else.
    EXPECT_EQ(std::string(kshim_printk_log()),
              "<7>vorn_poll_host: STA 02:10:20:30:01:99 is now debug blocked\n"
              "<7>vorn_poll_host: STA 02:10:20:30:01:99 is already debug blocked\n"
              "<7>vorn_poll_host: STA 02:10:20:30:01:99 is now unblocked\n"
              "<7>vorn_poll_host: STA 02:10:20:30:01:99 is already unblocked\n");

    // allowed only for an access point on a PTMP link
    kshim_printk_clear();
    data_->state |= 1ul << PHD_PTP;
    vorn_poll_host_debug_block_sta(data_, m.b);
    // Clears the PTP bit, so the next refusal can come only from the role.
    data_->state = 0;
    data_->role = ROLE_STA;
    vorn_poll_host_debug_unblock_sta(data_, m.b);
    // Restored so that TearDown destroys the record in the role it was created with.
    data_->role = ROLE_AP;
    EXPECT_EQ(std::string(kshim_printk_log()),
              "<7>vorn_poll_host: Debug blocking is allowed only in PTMP mode\n"
              "<7>vorn_poll_host: Debug unblocking is allowed only in AP mode\n");
    EXPECT_EQ(data_->blocked_list, nullptr);
}

}  // namespace
