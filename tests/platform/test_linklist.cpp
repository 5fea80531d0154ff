// Reference-counted intrusive lists: ordering and unlinking, reference
// lifetimes, where a node is destroyed relative to the link lock, the
// node-data map, and a many-thread reference/delete stress.
#include "platform/linklist.h"
#include "platform/winbase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Owner that can tell whether its link lock is free for another thread and
// count its node-data entries.
template <class Base>
class ProbeOwner : public Base {
public:
    // The critical section can be re-entered by the thread that holds it, so a try from the
    // calling thread would succeed even inside the lock. A fresh thread makes the try instead, and
    // the join lets the plain bool be read without a race.
    bool LockFreeForOtherThread()
    {
        bool free = false;
        std::thread([&] {
            // A successful try has to be undone by the same thread, since ownership belongs to the
            // thread that entered.
            free = TryEnterCriticalSection(&this->m_linkLock);
            if (free)
                LeaveCriticalSection(&this->m_linkLock);
        }).join();
        return free;
    }
    // Walks the chain without taking the link lock, so call it only while no other thread changes
    // the node data.
    int NodeDataEntries()
    {
        int n = 0;
        for (LINK_NODE_DATA* e = this->m_nodeData; e; e = e->next)
            ++n;
        return n;
    }
};

// Slots are indexed by node id, so ids must stay below n. The vector gets its size at construction
// because atomics can be neither copied nor moved, which rules out growing it later.
struct DestroyLog {
    explicit DestroyLog(int n) : counts(n) {}
    std::vector<std::atomic<int>> counts;
    std::atomic<int> underLock{0};  // destructions that ran inside the link lock
    std::atomic<int> outsideLock{0};
};

// Node that records its destruction and whether its owner's lock was held.
template <class Owner>
class CountedNode : public CLinkNode {
public:
    CountedNode(int id, DestroyLog* log, Owner* owner = nullptr)
        : id(id), m_log(log), m_owner(owner) {}
    // Runs on whichever thread drops the node, so the probe reports on the lock as that thread
    // holds it at this moment. With a null owner the destruction is counted but not sorted into
    // either lock counter.
    ~CountedNode() override
    {
        m_log->counts[id].fetch_add(1);
        // Both branches are lvalues of the same atomic type, so the conditional selects a counter
        // and the increment acts on that counter itself.
        if (m_owner)
            (m_owner->LockFreeForOtherThread() ? m_log->outsideLock : m_log->underLock)++;
    }
    const int id;
    // Written by the stress test while a reference or the link lock keeps the node alive; no test
    // checks the total.
    std::atomic<int> uses{0};

private:
    DestroyLog* m_log;
    Owner* m_owner;
};

template <class Base>
class LinkListTest : public ::testing::Test {
protected:
    using Owner = ProbeOwner<Base>;
    using Node = CountedNode<Owner>;

    // Inserts n nodes on one list; the owner holds them from then on.
    std::vector<Node*> Fill(int list, int n, bool probeLock = false)
    {
        std::vector<Node*> nodes;
        for (int i = 0; i < n; ++i) {
            // The loop index becomes the id and therefore the log slot, which limits n to the 16
            // slots of the fixture's log.
            nodes.push_back(new Node(i, &log, probeLock ? &owner : nullptr));
            owner.InsertNode(list, nodes.back());
        }
        return nodes;
    }
    std::vector<int> Ids(int list)
    {
        std::vector<int> ids;
        for (CLinkNode* n = owner.GetFirstNode(list); n; n = owner.GetNextNode(list, n))
            ids.push_back(static_cast<Node*>(n)->id);
        return ids;
    }
    // The prev links must mirror the next links.
    void ExpectBackLinksConsistent(int list)
    {
        CLinkNode* prev = nullptr;
        // Steps through the nodes' own links rather than asking the owner. The first node must
        // have a null prev, and each later one must point at the node just visited.
        for (CLinkNode* n = owner.GetFirstNode(list); n; n = n->GetNextNode()) {
            EXPECT_EQ(n->GetPrevNode(), prev);
            prev = n;
        }
    }
    void TearDown() override
    {
        // Nodes write to the log, and some probe the owner, when they die. Emptying the lists here
        // makes that happen while both members still exist.
        for (int l = 0; l < Base::kListCount; ++l)
            owner.DeleteAllNodes(l);
    }

    // Declared before the owner so that it is destroyed after it.
    DestroyLog log{16};
    Owner owner;
};

using Variants = ::testing::Types<CRefLinkParent, CConsoleLinkParent>;
// Each TYPED_TEST below runs once for each variant. The fixture is a dependent base there, which
// is why its members are reached through this->.
TYPED_TEST_SUITE(LinkListTest, Variants);

TYPED_TEST(LinkListTest, InsertAppendsInOrderAndHoldsOneReference)
{
    auto nodes = this->Fill(0, 3);
    EXPECT_EQ(this->Ids(0), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(this->owner.GetNodeCount(0), 3);
    EXPECT_EQ(this->owner.GetNodeCount(1), 0);
    this->ExpectBackLinksConsistent(0);
    for (auto* n : nodes)
        EXPECT_EQ(n->GetRefCount(), 1u);
}

TYPED_TEST(LinkListTest, DeleteUnlinksFromAnyPositionAndDestroysOnce)
{
    struct Case {
        int victim;
        std::vector<int> left;
    };
    // The victims are the head, a middle node and the tail of 0, 1, 2, 3, as each position changes
    // different links.
    const Case cases[] = {{0, {1, 2, 3}}, {2, {0, 1, 3}}, {3, {0, 1, 2}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.victim);
        // Fresh log and owner for each case, hiding the fixture's, so that the counts start at
        // zero.
        DestroyLog log(4);
        typename TestFixture::Owner owner;
        std::vector<CLinkNode*> nodes;
        for (int i = 0; i < 4; ++i) {
            nodes.push_back(new typename TestFixture::Node(i, &log));
            owner.InsertNode(1, nodes.back());
        }
        owner.DeleteNode(1, nodes[c.victim]);
        std::vector<int> ids;
        for (CLinkNode* n = owner.GetFirstNode(1); n; n = owner.GetNextNode(1, n))
            ids.push_back(static_cast<typename TestFixture::Node*>(n)->id);
        EXPECT_EQ(ids, c.left);
        EXPECT_EQ(log.counts[c.victim].load(), 1);
        // Destroys the three survivors. The victim's count must still be 1 afterwards, which shows
        // that it was not reached a second time.
        owner.DeleteAllNodes(1);
        for (auto& count : log.counts)
            EXPECT_EQ(count.load(), 1);
    }
}

TYPED_TEST(LinkListTest, DeleteOfUnlinkedNodeChangesNothing)
{
    auto nodes = this->Fill(0, 2);
    // The node is linked, but on list 0. A delete through list 1 must neither unlink it nor drop
    // the reference that list 0 holds.
    this->owner.DeleteNode(1, nodes[0]);  // on another list
    this->owner.DeleteNode(0, nullptr);
    this->owner.DeleteNode(1, nullptr);  // empty list
    EXPECT_EQ(this->Ids(0), (std::vector<int>{0, 1}));
    EXPECT_EQ(nodes[0]->GetRefCount(), 1u);
    EXPECT_EQ(this->log.counts[0].load(), 0);
}

TYPED_TEST(LinkListTest, SecondInsertOfTheSameNodeIsIgnored)
{
    auto nodes = this->Fill(0, 2);
    // Tail first, then head: linking either one again at the end would bend the chain into a loop.
    // The count must stay at 1 too, or a single delete would no longer destroy the node.
    this->owner.InsertNode(0, nodes[1]);
    this->owner.InsertNode(0, nodes[0]);
    EXPECT_EQ(this->Ids(0), (std::vector<int>{0, 1}));
    EXPECT_EQ(nodes[0]->GetRefCount(), 1u);
}

TYPED_TEST(LinkListTest, DeleteAllNodesEmptiesOneListOnly)
{
    this->owner.DeleteAllNodes(2);  // empty: nothing happens
    this->Fill(2, 3);
    // Id 10 keeps this node's log slot apart from slots 0 to 2, which Fill uses.
    auto other = new typename TestFixture::Node(10, &this->log);
    this->owner.InsertNode(0, other);
    this->owner.DeleteAllNodes(2);
    EXPECT_EQ(this->owner.GetFirstNode(2), nullptr);
    EXPECT_EQ(this->owner.GetNodeCount(0), 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(this->log.counts[i].load(), 1);
    EXPECT_EQ(this->log.counts[10].load(), 0);
}

TYPED_TEST(LinkListTest, ListIndexesOutsideTheOwnerAreRefused)
{
    auto node = new typename TestFixture::Node(0, &this->log);
    // kListCount is the first index past the end. A refused insert takes no reference, so the
    // count stays 0 and the test still owns the node and deletes it itself.
    this->owner.InsertNode(TypeParam::kListCount, node);
    this->owner.InsertNode(-1, node);
    EXPECT_EQ(node->GetRefCount(), 0u);
    EXPECT_FALSE(this->owner.IsNodeValid(TypeParam::kListCount, node));
    EXPECT_EQ(this->owner.GetFirstNode(TypeParam::kListCount), nullptr);
    delete node;
}

TYPED_TEST(LinkListTest, NodeDataKeepsOneEntryPerNode)
{
    auto nodes = this->Fill(0, 3);
    auto& owner = this->owner;
    // A node without an entry reads as 0, the same as a stored 0; FindNodeData tells the two apart
    // by returning null.
    EXPECT_EQ(owner.GetNodeData(nodes[0]), 0u);
    owner.SetNodeData(nodes[0], 7);
    // Overwrites the 7 in place, so four sets leave three entries. The value fills all 64 bits, so
    // a cut to 32 would show when it is read back.
    owner.SetNodeData(nodes[0], 0x1122334455667788ULL);
    owner.SetNodeData(nodes[1], 2);
    owner.SetNodeData(nodes[2], 3);
    EXPECT_EQ(owner.NodeDataEntries(), 3);
    EXPECT_EQ(owner.GetNodeData(nodes[0]), 0x1122334455667788ULL);

    owner.DeleteNodeData(nodes[1]);  // a later entry
    EXPECT_EQ(owner.FindNodeData(nodes[1]), nullptr);
    owner.DeleteNodeData(nodes[0]);  // the first entry
    EXPECT_EQ(owner.FindNodeData(nodes[0]), nullptr);
    EXPECT_EQ(owner.NodeDataEntries(), 1);
    EXPECT_EQ(owner.GetNodeData(nodes[2]), 3u);

    // InsertNodeData appends without looking; DeleteNodeData removes all.
    owner.InsertNodeData(nodes[2], 4);
    // One entry holds 3 and the other 4, both for the same node; the single delete that follows
    // must take out both.
    EXPECT_EQ(owner.NodeDataEntries(), 2);
    owner.DeleteNodeData(nodes[2]);
    EXPECT_EQ(owner.NodeDataEntries(), 0);
}

TYPED_TEST(LinkListTest, OwnerDestructorFreesLeftoverNodeData)
{
    // Under ASan a leak of the entries would fail this test.
    auto owner = std::make_unique<typename TestFixture::Owner>();
    // These pointers lead to no node, so the map has to treat them as plain keys and never read
    // through them.
    owner->SetNodeData(reinterpret_cast<CLinkNode*>(0x10), 1);
    owner->SetNodeData(reinterpret_cast<CLinkNode*>(0x20), 2);
    owner.reset();
}

TYPED_TEST(LinkListTest, DeleteDestroysOnTheVariantsSideOfTheLock)
{
    auto nodes = this->Fill(0, 1, true);
    this->owner.DeleteNode(0, nodes[0]);
    EXPECT_EQ(this->owner.GetFirstNode(0), nullptr);
    EXPECT_EQ(this->log.counts[0].load(), 1);
    // The console variant destroys the node while the link lock is held, the reference variant
    // after leaving it. One destruction must raise exactly one of the two counters.
    const bool underLock = std::is_same_v<TypeParam, CConsoleLinkParent>;
    EXPECT_EQ(this->log.underLock.load(), underLock ? 1 : 0);
    EXPECT_EQ(this->log.outsideLock.load(), underLock ? 0 : 1);
}

// Reference calls exist in the service variant only.
class RefLinkListTest : public LinkListTest<CRefLinkParent> {};

TEST_F(RefLinkListTest, ReferencedNodeOutlivesDeleteUntilReleased)
{
    auto nodes = Fill(0, 2, true);
    // The count goes from 1 to 2 here, back to 1 when the delete drops the list's share, and to 0
    // at the release, which destroys the node outside the lock.
    ASSERT_TRUE(owner.ReferenceNodeIfValid(0, nodes[0]));
    EXPECT_EQ(nodes[0]->GetRefCount(), 2u);
    owner.DeleteNode(0, nodes[0]);
    EXPECT_EQ(log.counts[0].load(), 0);
    EXPECT_EQ(Ids(0), (std::vector<int>{1}));

    // Node 1 used to follow, but a node off the list has no successor, so a walk standing on it
    // ends here.
    EXPECT_EQ(owner.GetNextNode(0, nodes[0]), nullptr);  // removed meanwhile
    // Being alive is not enough: once unlinked, a node gives out no new references, and the
    // refusal leaves the count alone.
    EXPECT_FALSE(owner.ReferenceNodeIfValid(0, nodes[0]));
    EXPECT_EQ(nodes[0]->GetRefCount(), 1u);

    owner.ReleaseNodeRef(nodes[0]);
    EXPECT_EQ(log.counts[0].load(), 1);
    EXPECT_EQ(log.outsideLock.load(), 1);
    EXPECT_EQ(log.underLock.load(), 0);
}

TEST_F(RefLinkListTest, ReferenceRefusesNullAndOtherListsWithoutCounting)
{
    auto nodes = Fill(0, 1);
    EXPECT_FALSE(owner.ReferenceNodeIfValid(0, nullptr));
    EXPECT_FALSE(owner.ReferenceNodeIfValid(1, nodes[0]));
    EXPECT_FALSE(owner.ReferenceNodeIfValid(CRefLinkParent::kListCount, nodes[0]));
    EXPECT_EQ(nodes[0]->GetRefCount(), 1u);
    owner.ReleaseNodeRef(nullptr);  // nothing
}

TEST_F(RefLinkListTest, ScopedRefReleasesAtScopeEnd)
{
    auto nodes = Fill(3, 1);
    {
        ASSERT_TRUE(owner.ReferenceNodeIfValid(3, nodes[0]));
        // Takes over the reference obtained above without adding one. With an extra count, the
        // node would survive the end of the scope.
        CScopedNodeRef ref(&owner, nodes[0]);
        owner.DeleteNode(3, nodes[0]);
        EXPECT_EQ(log.counts[0].load(), 0);
        EXPECT_EQ(ref.GetNode(), nodes[0]);
    }
    EXPECT_EQ(log.counts[0].load(), 1);
    CScopedNodeRef empty;  // no owner, no node: nothing to release
}

// Eight threads take and give back references (directly, through a scoped
// reference and during locked walks) while one thread deletes every node.
TEST(LinkListStress, EachNodeIsDestroyedExactlyOnce)
{
    constexpr int kNodes = 200;
    constexpr int kUsers = 8;
    constexpr int kRounds = 300;  // bounds each user's work
    using Node = CountedNode<ProbeOwner<CRefLinkParent>>;
    DestroyLog log(kNodes);
    // A plain owner without the lock probe; the nodes get no owner pointer, so their destructors
    // start no threads.
    CRefLinkParent owner;
    // Not changed once the threads run, so it is read without a lock. Its pointers may dangle by
    // then, so a user must get a reference before touching a node.
    std::vector<CLinkNode*> nodes;
    for (int i = 0; i < kNodes; ++i) {
        nodes.push_back(new Node(i, &log));
        owner.InsertNode(0, nodes.back());
    }

    std::atomic<int> started{0};
    auto user = [&](int seed) {
        started++;
        for (int round = 0; round < kRounds && owner.GetFirstNode(0); ++round) {
            // Spreads the users over the nodes: seed 2 in round 3 gives 74 + 33 = 107, while the
            // second pick below gives 2 + 21 = 23.
            CLinkNode* pick = nodes[(seed * 37 + round * 11) % kNodes];
            if (owner.ReferenceNodeIfValid(0, pick)) {
                static_cast<Node*>(pick)->uses++;
                owner.ReleaseNodeRef(pick);
            }
            CLinkNode* other = nodes[(seed + round * 7) % kNodes];
            if (owner.ReferenceNodeIfValid(0, other)) {
                CScopedNodeRef ref(&owner, other);
                static_cast<Node*>(other)->uses++;
            }
            {
                // No references are taken on this walk. Holding the lock throughout keeps the
                // deleter from unlinking a node between two steps.
                LinkSyncGuard hold(&owner);
                for (CLinkNode* n = owner.GetFirstNode(0); n; n = owner.GetNextNode(0, n))
                    static_cast<Node*>(n)->uses++;
            }
        }
    };
    std::vector<std::thread> users;
    for (int i = 0; i < kUsers; ++i)
        users.emplace_back(user, i);
    std::thread deleter([&] {
        // Waits until all users have started, so that deletes overlap with their work.
        while (started.load() < kUsers)
            std::this_thread::yield();
        for (int i = 0; i < kNodes; ++i) {
            // The order runs 0, 73, 146, 19 and so on, reaching each index once, so each node gets
            // one delete.
            owner.DeleteNode(0, nodes[(i * 73) % kNodes]);  // 73 is prime to 200
            if (i % 16 == 0)
                std::this_thread::yield();
        }
    });
    // A user may still hold the last reference to a deleted node after this join, so the counts
    // are final only once the users have been joined too.
    deleter.join();
    for (auto& t : users)
        t.join();

    EXPECT_EQ(owner.GetNodeCount(0), 0);
    for (int i = 0; i < kNodes; ++i)
        EXPECT_EQ(log.counts[i].load(), 1) << "node " << i;
}

}  // namespace
