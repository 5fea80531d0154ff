// Reference-counted intrusive lists. A long-lived object kept in a collection
// is a CLinkNode; its owner is a CLinkParent that guards all of its lists with
// one recursive link lock, so a node found under that lock may be used after
// the lock is left (with a reference) while another thread unlinks it.
//
// The service and the web console share this source. The service variant has
// four lists and reference calls, and destroys nodes after leaving the lock;
// the console variant has three lists, no reference calls, checks validity
// under the lock and destroys nodes while holding it. A translation unit of
// the console defines LINKLIST_CONSOLE_VARIANT so that `CLinkParent` names its
// variant there.
#pragma once

#include "platform/wintypes.h"
#include <atomic>

class CLinkNode {
public:
    CLinkNode() = default;
    CLinkNode(const CLinkNode&) = delete;
    CLinkNode& operator=(const CLinkNode&) = delete;
    virtual ~CLinkNode() {}

    // The links are atomic so that the lock-free readers (GetFirstNode,
    // IsNodeValid) see whole pointers; writers hold the owner's link lock.
    virtual CLinkNode* GetNextNode() { return m_next.load(std::memory_order_acquire); }
    virtual void SetNextNode(CLinkNode* node) { m_next.store(node, std::memory_order_release); }
    virtual CLinkNode* GetPrevNode() { return m_prev.load(std::memory_order_acquire); }
    virtual void SetPrevNode(CLinkNode* node) { m_prev.store(node, std::memory_order_release); }
    // Both are called only under the owner's link lock.
    virtual void AddRef() { ++m_refCount; }
    virtual ULONG DecRef() { return --m_refCount; }

    ULONG GetRefCount() const { return m_refCount; }

private:
    std::atomic<CLinkNode*> m_next{nullptr};
    std::atomic<CLinkNode*> m_prev{nullptr};
    ULONG m_refCount = 0;
};

// One entry of an owner's node-to-value map.
struct LINK_NODE_DATA {
    CLinkNode* node;
    ULONGLONG value;
    LINK_NODE_DATA* next;
};

// Build-time choices that tell the two deliverables' lists apart.
struct LinkVariantService {
    static constexpr int kListCount = 4;
    static constexpr bool kValidityUnderLock = false;
    static constexpr bool kDestroyUnderLock = false;
};

struct LinkVariantConsole {
    static constexpr int kListCount = 3;
    static constexpr bool kValidityUnderLock = true;
    static constexpr bool kDestroyUnderLock = true;
};

template <class Owner>
class LinkSyncGuard;

template <class Variant>
class CLinkParentT {
public:
    static constexpr int kListCount = Variant::kListCount;

    CLinkParentT();
    CLinkParentT(const CLinkParentT&) = delete;
    CLinkParentT& operator=(const CLinkParentT&) = delete;
    // Destroys the lock and frees the node-data map; nodes still linked are
    // left alone, so owners empty their lists first.
    virtual ~CLinkParentT();

    virtual void InsertNode(int list, CLinkNode* node);
    virtual void DeleteNode(int list, CLinkNode* node);
    virtual CLinkNode* GetFirstNode(int list);
    virtual CLinkNode* GetNextNode(int list, CLinkNode* node);
    virtual void DeleteAllNodes(int list);
    virtual BOOL IsNodeValid(int list, CLinkNode* node);

    int GetNodeCount(int list);

    LINK_NODE_DATA* FindNodeData(CLinkNode* node);
    LINK_NODE_DATA* InsertNodeData(CLinkNode* node, ULONGLONG value);
    void DeleteNodeData(CLinkNode* node);
    void SetNodeData(CLinkNode* node, ULONGLONG value);
    ULONGLONG GetNodeData(CLinkNode* node);

private:
    // Taken and let go only through LinkSyncGuard, so no path leaves the
    // link lock taken.
    template <class Owner>
    friend class LinkSyncGuard;
    void EnterLinkSync();
    void LeaveLinkSync();

protected:
    static bool IsListIndex(int list) { return list >= 0 && list < kListCount; }
    // Walks one list for the node; the caller decides about the lock.
    bool IsLinked(int list, CLinkNode* node);
    // Drops one reference under the lock and destroys the node at zero,
    // inside or outside the lock as the variant says.
    void DropReference(CLinkNode* node);
    // Drops one reference under the link lock. A node at zero is destroyed
    // there when the variant says so, else answered for the caller to delete
    // once the lock is let go (null when nothing is to be deleted).
    CLinkNode* DecRefLocked(CLinkNode* node);
    static void DestroyIfUnreferenced(CLinkNode* node, ULONG count);

    std::atomic<CLinkNode*> m_heads[kListCount];
    // The link lock (EnterLinkSync): guards the lists' changes, the nodes'
    // counts and m_nodeData. Taken after a management change lock or a
    // broker's start lock, before the owner's state and queue locks.
    CRITICAL_SECTION m_linkLock;
    LINK_NODE_DATA* m_nodeData = nullptr;
};

// Holds an owner's link lock for one scope, as CriticalSectionGuard holds a
// critical section: no early return or exception leaves it taken. The only
// caller of EnterLinkSync and LeaveLinkSync.
template <class Owner>
class LinkSyncGuard {
public:
    explicit LinkSyncGuard(Owner* owner) : m_owner(owner) { m_owner->EnterLinkSync(); }
    ~LinkSyncGuard() { m_owner->LeaveLinkSync(); }
    LinkSyncGuard(const LinkSyncGuard&) = delete;
    LinkSyncGuard& operator=(const LinkSyncGuard&) = delete;

private:
    Owner* m_owner;
};

extern template class CLinkParentT<LinkVariantService>;
extern template class CLinkParentT<LinkVariantConsole>;

// The service's owner: adds references that outlive the link lock.
class CRefLinkParent : public CLinkParentT<LinkVariantService> {
public:
    // 1 and one more reference when the node is linked in that list, else 0.
    virtual BOOL ReferenceNodeIfValid(int list, CLinkNode* node);
    // Gives back a reference; the last one destroys the node after the lock.
    virtual void ReleaseNodeRef(CLinkNode* node);
};

typedef CLinkParentT<LinkVariantConsole> CConsoleLinkParent;

#ifdef LINKLIST_CONSOLE_VARIANT
typedef CConsoleLinkParent CLinkParent;
#else
typedef CRefLinkParent CLinkParent;

// Gives back a reference taken with ReferenceNodeIfValid when the scope ends.
class CScopedNodeRef {
public:
    CScopedNodeRef(CRefLinkParent* owner = nullptr, CLinkNode* node = nullptr)
        : m_owner(owner), m_node(node) {}
    CScopedNodeRef(const CScopedNodeRef&) = delete;
    CScopedNodeRef& operator=(const CScopedNodeRef&) = delete;
    ~CScopedNodeRef() { Reset(); }

    // Releases the reference held so far and takes charge of another.
    void Reset(CRefLinkParent* owner = nullptr, CLinkNode* node = nullptr)
    {
        if (m_owner && m_node)
            m_owner->ReleaseNodeRef(m_node);
        m_owner = owner;
        m_node = node;
    }
    CLinkNode* GetNode() const { return m_node; }

private:
    CRefLinkParent* m_owner;
    CLinkNode* m_node;
};
#endif
