// Lists: edge cases, and random operation sequences checked against std::list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "qpos_list.h"

namespace {

// node has to stay the first member: the list functions hand back LIST_NODE pointers, and the
// tests cast them straight to Item, which only works while both share one address.
struct Item {
    LIST_NODE node;
    int id;
};

// Collects ids along the successor links until LIST_NextNode gives null. It says nothing about the
// predecessor links, so a test that cares about both directions also needs walk_back.
std::vector<int> walk(LIST_HEADER *l)
{
    std::vector<int> out;
    for (LIST_NODE *n = LIST_HeadNode(l); n; n = LIST_NextNode(n))
        out.push_back(reinterpret_cast<Item *>(n)->id);
    return out;
}

// Reads the same list through the predecessor links, so a sound list gives the exact reverse of
// walk.
std::vector<int> walk_back(LIST_HEADER *l)
{
    std::vector<int> out;
    for (LIST_NODE *n = LIST_TailNode(l); n; n = LIST_PrevNode(n))
        out.push_back(reinterpret_cast<Item *>(n)->id);
    return out;
}

TEST(List, NewListIsEmptyWithSentinelHeader)
{
    LIST_HEADER l;
    LIST_NewList(&l);
    // An empty list points into its own header: head holds the address of the tail field, tailPred
    // that of the header, and tail is null. Because these are addresses inside l, a header copied
    // or moved in memory would still refer to the old place.
    EXPECT_EQ(l.head, reinterpret_cast<LIST_NODE *>(&l.tail));
    EXPECT_EQ(l.tail, nullptr);
    EXPECT_EQ(l.tailPred, reinterpret_cast<LIST_NODE *>(&l));
    // Callers get null for an empty list and not one of the header's sentinel addresses; the three
    // removing calls follow the same rule.
    EXPECT_EQ(LIST_HeadNode(&l), nullptr);
    EXPECT_EQ(LIST_TailNode(&l), nullptr);
    EXPECT_EQ(LIST_RemHead(&l), nullptr);
    EXPECT_EQ(LIST_RemTail(&l), nullptr);
    EXPECT_EQ(LIST_DeleteList(&l), nullptr);
}

TEST(List, AddHeadAddTailRemTail)
{
    LIST_HEADER l;
    LIST_NewList(&l);
    Item a{{}, 1}, b{{}, 2};
    LIST_AddHead(&l, &a.node);
    LIST_AddTail(&l, &b.node);
    EXPECT_EQ(walk(&l), (std::vector<int>{1, 2}));
    EXPECT_EQ(LIST_RemTail(&l), &b.node);
    // With one node left, head and tail must be the same node, which shows that RemTail repaired
    // the links on both sides.
    EXPECT_EQ(LIST_HeadNode(&l), &a.node);
    EXPECT_EQ(LIST_TailNode(&l), &a.node);
}

TEST(List, EnqueueKeepsDescendingPriorityAndArrivalOrder)
{
    LIST_HEADER l;
    LIST_NewList(&l);
    Item it[4] = {{{}, 1}, {{}, 2}, {{}, 3}, {{}, 4}};
    int prio[4] = {5, 10, 5, 1};
    for (int i = 0; i < 4; ++i) {
        // The priority has to be set before the call, since Enqueue picks the place at insertion.
        // Here 10 goes ahead of the first 5, the second 5 goes behind its equal, and 1 goes last,
        // giving ids 2, 1, 3, 4.
        it[i].node.priority = prio[i];
        LIST_Enqueue(&l, &it[i].node);
    }
    EXPECT_EQ(walk(&l), (std::vector<int>{2, 1, 3, 4}));
}

TEST(List, FindNameAndNullName)
{
    LIST_HEADER l;
    LIST_NewList(&l);
    Item a{{}, 1}, b{{}, 2}, c{{}, 3};
    a.node.name = "alpha";
    b.node.name = nullptr;
    c.node.name = "gamma";
    LIST_AddTail(&l, &a.node);
    LIST_AddTail(&l, &b.node);
    LIST_AddTail(&l, &c.node);
    char buf[8];
    strcpy(buf, "gamma");   // compared as text, not by pointer
    EXPECT_EQ(LIST_FindName(&l, buf), &c.node);
    // Null is a search key of its own: it finds the first node without a name and does not mean
    // "no match".
    EXPECT_EQ(LIST_FindName(&l, nullptr), &b.node);
    EXPECT_EQ(LIST_FindName(&l, "delta"), nullptr);
}

TEST(List, AddAfterAndBeforeAtTheSentinels)
{
    LIST_HEADER l;
    LIST_NewList(&l);
    Item a{{}, 1}, b{{}, 2}, c{{}, 3}, d{{}, 4};
    LIST_AddTail(&l, &a.node);
    LIST_AddAfter(&a.node, &b.node);
    // AddBefore returns the node it inserted in front of, so null is left to mean refusal. The
    // list grows from 1 to 1, 2 and then to 3, 1, 2.
    EXPECT_EQ(LIST_AddBefore(&a.node, &c.node), &a.node);
    EXPECT_EQ(walk(&l), (std::vector<int>{3, 1, 2}));
    // The start sentinel (the header) refuses an insert before it; the end
    // sentinel refuses one after it.
    EXPECT_EQ(LIST_AddBefore(reinterpret_cast<LIST_NODE *>(&l), &d.node), nullptr);
    LIST_AddAfter(reinterpret_cast<LIST_NODE *>(&l.tail), &d.node);
    // A refused insert must leave no trace. Both directions are compared because a half-linked d
    // could show up in just one of them.
    EXPECT_EQ(walk(&l), (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(walk_back(&l), (std::vector<int>{2, 1, 3}));
}

TEST(List, NullArgumentsAreIgnored)
{
    LIST_HEADER l;
    LIST_NewList(nullptr);
    LIST_NewList(&l);
    LIST_AddHead(nullptr, nullptr);
    LIST_AddHead(&l, nullptr);
    LIST_AddTail(&l, nullptr);
    LIST_Enqueue(&l, nullptr);
    LIST_Remove(nullptr);
    EXPECT_EQ(LIST_RemHead(nullptr), nullptr);
    EXPECT_EQ(LIST_FindName(nullptr, "x"), nullptr);
    EXPECT_EQ(LIST_NextNode(nullptr), nullptr);
    EXPECT_EQ(LIST_PrevNode(nullptr), nullptr);
    EXPECT_EQ(LIST_AddBefore(nullptr, nullptr), nullptr);
    // The calls above that return nothing can only be judged by their effect: none of them may
    // have put anything into l.
    EXPECT_EQ(LIST_HeadNode(&l), nullptr);
}

TEST(List, RemoveDuringWalkAfterFetchingSuccessor)
{
    LIST_HEADER l;
    LIST_NewList(&l);
    Item it[6];
    for (int i = 0; i < 6; ++i) {
        it[i].id = i;
        LIST_AddTail(&l, &it[i].node);
    }
    for (LIST_NODE *n = LIST_HeadNode(&l); n;) {
        // The successor is read before n may be removed, so the walk does not depend on what
        // LIST_Remove leaves in the links of n. Ids 0, 2 and 4 go, the first node among them.
        LIST_NODE *next = LIST_NextNode(n);
        if (reinterpret_cast<Item *>(n)->id % 2 == 0)
            LIST_Remove(n);
        n = next;
    }
    EXPECT_EQ(walk(&l), (std::vector<int>{1, 3, 5}));
}

// Random sequences of every operation, mirrored on std::list.
TEST(List, RandomOperationsMatchStdList)
{
    const int kItems = 40;
    for (unsigned seed = 1; seed <= 50; ++seed) {
        std::mt19937 rng(seed);
        // Sized once and never grown: the list links hold addresses of these elements, and a
        // reallocation would leave them dangling.
        std::vector<Item> items(kItems);
        // Tells which items are linked now. A node has room for one position only, so inserting it
        // a second time would corrupt the list; each insert sets the flag and each removal clears
        // it.
        std::vector<bool> inList(kItems, false);
        static const char *names[] = {"a", "b", "c", nullptr};
        for (int i = 0; i < kItems; ++i) {
            items[i].id = i;
            // Five priorities and four names for forty items make ties certain, which exercises
            // the order among equals and the first-match rule.
            items[i].node.priority = (int32_t)(rng() % 5);
            items[i].node.name = names[rng() % 4];
        }
        LIST_HEADER l;
        LIST_NewList(&l);
        std::list<int> model;

        // Returns a random unlinked item, or -1 when all are in the list. All choices draw from
        // the same rng, so adding, dropping or reordering a draw changes the sequence that a given
        // seed stands for.
        auto pickFree = [&]() -> int {
            std::vector<int> f;
            for (int i = 0; i < kItems; ++i)
                if (!inList[i])
                    f.push_back(i);
            return f.empty() ? -1 : f[rng() % f.size()];
        };
        // Chooses from the model, not from the list under test; -1 means there is nothing to pick.
        auto pickUsed = [&]() -> int {
            if (model.empty())
                return -1;
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            return *it;
        };

        for (int step = 0; step < 400; ++step) {
            // Values 0 to 8 select an operation; 9 falls to the default and changes nothing, yet
            // both lists are still compared.
            int op = (int)(rng() % 10);
            int f = pickFree();
            int u = pickUsed();
            switch (op) {
            case 0:
                if (f >= 0) {
                    LIST_AddHead(&l, &items[f].node);
                    model.push_front(f);
                    inList[f] = true;
                }
                break;
            case 1:
                if (f >= 0) {
                    LIST_AddTail(&l, &items[f].node);
                    model.push_back(f);
                    inList[f] = true;
                }
                break;
            case 2:
                if (f >= 0 && u >= 0) {
                    LIST_AddAfter(&items[u].node, &items[f].node);
                    model.insert(std::next(std::find(model.begin(), model.end(), u)), f);
                    inList[f] = true;
                }
                break;
            case 3:
                if (f >= 0 && u >= 0) {
                    EXPECT_EQ(LIST_AddBefore(&items[u].node, &items[f].node), &items[u].node);
                    model.insert(std::find(model.begin(), model.end(), u), f);
                    inList[f] = true;
                }
                break;
            case 4:
                if (f >= 0) {
                    LIST_Enqueue(&l, &items[f].node);
                    // The model passes every entry of equal or higher priority and stops at the
                    // first lower one. Other operations insert without regard to priority, so the
                    // list need not be sorted: into priorities 1, 4 a new 3 goes before the 1.
                    auto it = model.begin();
                    while (it != model.end() &&
                           items[*it].node.priority >= items[f].node.priority)
                        ++it;
                    model.insert(it, f);
                    inList[f] = true;
                }
                break;
            case 5:
                if (u >= 0) {
                    LIST_Remove(&items[u].node);
                    model.remove(u);
                    inList[u] = false;
                }
                break;
            case 6: {
                // Both calls are expected to unlink and return the head node, so they share one
                // model and alternate by step parity.
                LIST_NODE *n = (step % 2) ? LIST_RemHead(&l) : LIST_DeleteList(&l);
                if (model.empty()) {
                    EXPECT_EQ(n, nullptr);
                } else {
                    // The comparison and the flag need model.front(), so both come before the pop.
                    ASSERT_EQ(n, &items[model.front()].node);
                    inList[model.front()] = false;
                    model.pop_front();
                }
                break;
            }
            case 7: {
                LIST_NODE *n = LIST_RemTail(&l);
                if (model.empty()) {
                    EXPECT_EQ(n, nullptr);
                } else {
                    ASSERT_EQ(n, &items[model.back()].node);
                    inList[model.back()] = false;
                    model.pop_back();
                }
                break;
            }
            case 8: {
                const char *name = names[rng() % 4];
                LIST_NODE *n = LIST_FindName(&l, name);
                // A null key matches unnamed nodes only. For a real key the null check on nm must
                // come first, as strcmp may not be given null.
                auto it = std::find_if(model.begin(), model.end(), [&](int i) {
                    const char *nm = items[i].node.name;
                    return name ? (nm && strcmp(nm, name) == 0) : nm == nullptr;
                });
                EXPECT_EQ(n, it == model.end() ? nullptr : &items[*it].node);
                break;
            }
            default:
                break;
            }
            std::vector<int> expect(model.begin(), model.end());
            // Checked after each step so that a failure names the seed and the very operation that
            // caused it.
            ASSERT_EQ(walk(&l), expect) << "seed " << seed << " step " << step;
            std::reverse(expect.begin(), expect.end());
            ASSERT_EQ(walk_back(&l), expect) << "seed " << seed << " step " << step;
        }
    }
}

} // namespace
