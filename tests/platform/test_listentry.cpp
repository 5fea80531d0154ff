// Circular lists with a sentinel head, and their locked forms under threads.
#include "platform/listentry.h"
#include "platform/winbase.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// The lists link only the embedded entry; CONTAINING_RECORD leads from it back to the node.
struct Node {
    LIST_ENTRY link;
    char name;
};

// A list of named nodes built from a string such as "abcd".
class ListFixture : public ::testing::Test {
protected:
    void Build(const std::string& names)
    {
        InitializeListHead(&head);
        // Gives the vector its full size before linking. The entries point into its storage, so
        // growing it later would leave the links dangling.
        nodes.assign(names.size(), Node{});
        for (size_t i = 0; i < names.size(); ++i) {
            nodes[i].name = names[i];
            InsertTailList(&head, &nodes[i].link);
        }
    }

    // Returns null for an unknown name, and the callers take the link without a check, so ask only
    // for names passed to Build.
    Node* Named(char c)
    {
        for (auto& n : nodes)
            if (n.name == c)
                return &n;
        return nullptr;
    }

    // Forward names; fails the test when the backward links disagree.
    std::string Names()
    {
        std::string fwd, back;
        // The cap of 100 ends the walk when a damaged ring never comes back to the head.
        for (PLIST_ENTRY e = head.Flink; e != &head && fwd.size() < 100; e = e->Flink)
            fwd += CONTAINING_RECORD(e, Node, link)->name;
        // Walks from the tail and puts each name in front, so an intact list gives the same string
        // as the forward walk.
        for (PLIST_ENTRY e = head.Blink; e != &head && back.size() < 100; e = e->Blink)
            back.insert(back.begin(), CONTAINING_RECORD(e, Node, link)->name);
        EXPECT_EQ(fwd, back) << "backward links disagree";
        return fwd;
    }

    LIST_ENTRY head;
    std::vector<Node> nodes;
};

TEST_F(ListFixture, InsertsAtEitherEnd)
{
    Build("");
    Node a{{}, 'a'}, b{{}, 'b'}, c{{}, 'c'};
    InsertTailList(&head, &b.link);
    InsertHeadList(&head, &a.link);
    InsertTailList(&head, &c.link);
    EXPECT_EQ(Names(), "abc");
    EXPECT_EQ(ListLength(&head), 3u);
}

TEST_F(ListFixture, RemovalsFromEmptyListAnswerNullAndLeaveHead)
{
    Build("");
    // An empty ring's head points at itself, so an unchecked removal would return the head as if
    // it were an entry.
    EXPECT_EQ(RemoveHeadList(&head), nullptr);
    EXPECT_EQ(RemoveTailList(&head), nullptr);
    EXPECT_EQ(head.Flink, &head);
    EXPECT_EQ(head.Blink, &head);
    EXPECT_EQ(ListLength(&head), 0u);
}

TEST_F(ListFixture, RemovesFromEachEnd)
{
    Build("abc");
    EXPECT_EQ(RemoveHeadList(&head), &Named('a')->link);
    EXPECT_EQ(RemoveTailList(&head), &Named('c')->link);
    EXPECT_EQ(Names(), "b");
}

TEST_F(ListFixture, RemoveEntryAnswersWhetherListIsNowEmpty)
{
    Build("ab");
    // The result describes the list after the removal: false while b remains, true once only the
    // head is left.
    EXPECT_FALSE(RemoveEntryList(&Named('a')->link));
    EXPECT_EQ(Names(), "b");
    EXPECT_TRUE(RemoveEntryList(&Named('b')->link));
    EXPECT_EQ(head.Flink, &head);
    EXPECT_EQ(head.Blink, &head);
}

TEST_F(ListFixture, MoveEntryToHeadStepsOnePlace)
{
    // The entry trades places with the one before it, so c in abcd gives acbd. The first entry has
    // none before it and stays, and 0 stands for passing the head itself, which must also change
    // nothing.
    struct Case { char move; std::string expect; } cases[] = {
        {'c', "acbd"}, {'b', "bacd"}, {'d', "abdc"}, {'a', "abcd"}, {0, "abcd"},
    };
    for (const auto& c : cases) {
        Build("abcd");
        MoveEntryToHead(&head, c.move ? &Named(c.move)->link : &head);
        EXPECT_EQ(Names(), c.expect) << "moving " << (c.move ? c.move : '^');
    }
}

TEST_F(ListFixture, LengthCountsEntriesOnly)
{
    for (const std::string names : {"", "a", "abcdefgh"}) {
        Build(names);
        EXPECT_EQ(ListLength(&head), names.size());
    }
}

// The locked forms under a lock the thread already holds (it is recursive).
TEST_F(ListFixture, LockedFormsWorkWhileCallerHoldsTheLock)
{
    Build("");
    CRITICAL_SECTION lock;
    InitializeCriticalSection(&lock);
    Node a{{}, 'a'}, b{{}, 'b'};
    EnterCriticalSection(&lock);
    // The insert answers 0 on the empty list, and the next one does so on a list that already has
    // an entry.
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &b.link, &lock), 0);
    EXPECT_EQ(ExInterlockedInsertHeadList(&head, &a.link, &lock), 0);
    EXPECT_EQ(Names(), "ab");
    EXPECT_EQ(ExInterlockedRemoveTailList(&head, &lock), &b.link);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &a.link);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), nullptr);
    LeaveCriticalSection(&lock);
    DeleteCriticalSection(&lock);
}

// Producers and consumers share one list through the locked forms only;
// every node must come out exactly once.
TEST_F(ListFixture, LockedFormsKeepListWholeUnderThreads)
{
    constexpr int kThreads = 3;
    constexpr int kPerThread = 2000;
    constexpr long kMaxSpins = 50'000'000;
    Build("");
    CRITICAL_SECTION lock;
    InitializeCriticalSection(&lock);
    // Sized once, since the list links point into it. Each producer fills its own slice: thread 1
    // at i = 5 uses node 2005.
    std::vector<Node> pool(kThreads * kPerThread);
    // Consumer t appends only to its own vector, so these need no lock.
    std::vector<std::vector<PLIST_ENTRY>> taken(kThreads);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Copies t, because the loop goes on changing it while the thread runs; the rest is shared
        // by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                Node& n = pool[t * kPerThread + i];
                if (i % 2)
                    ExInterlockedInsertTailList(&head, &n.link, &lock);
                else
                    ExInterlockedInsertHeadList(&head, &n.link, &lock);
            }
        });
        threads.emplace_back([&, t] {
            // Three consumers stopping at 2000 each account for all 6000 nodes. If a node were
            // lost, the spin limit would end the loop, so the test fails below instead of hanging.
            for (long spin = 0; (int)taken[t].size() < kPerThread && spin < kMaxSpins; ++spin) {
                // Alternates between the ends, so removals meet inserts at both head and tail.
                PLIST_ENTRY e = (spin % 2) ? ExInterlockedRemoveTailList(&head, &lock)
                                           : ExInterlockedRemoveHeadList(&head, &lock);
                if (e != nullptr)
                    taken[t].push_back(e);
                else
                    std::this_thread::yield();
            }
        });
    }
    for (auto& th : threads)
        th.join();

    // The distance from the start of the pool is the node's index. A lost node shows as 0, one
    // handed out twice as 2.
    std::vector<int> seen(pool.size(), 0);
    for (const auto& list : taken)
        for (PLIST_ENTRY e : list)
            ++seen[CONTAINING_RECORD(e, Node, link) - pool.data()];
    for (size_t i = 0; i < seen.size(); ++i)
        ASSERT_EQ(seen[i], 1) << "node " << i;
    EXPECT_EQ(ListLength(&head), 0u);
    DeleteCriticalSection(&lock);
}

}  // namespace
