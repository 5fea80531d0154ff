// Turning handles from the wire into live objects. A handle is compared
// with the identities of the objects on the owning list, under the owner's
// link lock, and the object found is referenced there; the wire value is
// never used as a pointer, and the object cannot be freed while a call
// holds it.
#pragma once

#include "common/records.h"
#include "common/result_codes.h"
#include "platform/linklist.h"

#include <cstdint>
#include <shared_mutex>

class CIocpServer;
class CISCSITarget;
class CISCSITargetEx;
class CISCSIClient;

// The handle that stands for an object: its address as its own type.
template <class T>
MHANDLE HandleOf(T* object)
{
    return static_cast<MHANDLE>(reinterpret_cast<uintptr_t>(object));
}

// A node of one of the owner's lists, referenced for the life of this
// object; empty when no listed node has that handle.
template <class T>
class ListedNode {
public:
    ListedNode(CRefLinkParent* owner, int list, MHANDLE handle)
    {
        if (owner == nullptr || handle == 0) return;
        owner->EnterLinkSync();
        for (CLinkNode* node = owner->GetFirstNode(list); node != nullptr; node = node->GetNextNode()) {
            if (HandleOf(static_cast<T*>(node)) != handle) continue;
            if (owner->ReferenceNodeIfValid(list, node)) {
                mObject = static_cast<T*>(node);
                mRef.Reset(owner, node);
            }
            break;
        }
        owner->LeaveLinkSync();
    }
    ListedNode(const ListedNode&) = delete;
    ListedNode& operator=(const ListedNode&) = delete;

    T* get() const { return mObject; }
    T* operator->() const { return mObject; }
    explicit operator bool() const { return mObject != nullptr; }

private:
    T* mObject = nullptr;
    CScopedNodeRef mRef;
};

// The handle of the node after previous on the owner's list (previous 0:
// the first node; 0 at the end). False when previous is not listed.
template <class T>
bool NextListedHandle(CRefLinkParent* owner, int list, MHANDLE previous, MHANDLE* next)
{
    *next = 0;
    owner->EnterLinkSync();
    CLinkNode* node = owner->GetFirstNode(list);
    bool found = previous == 0;
    if (!found) {
        for (; node != nullptr; node = node->GetNextNode()) {
            if (HandleOf(static_cast<T*>(node)) != previous) continue;
            node = node->GetNextNode();
            found = true;
            break;
        }
    }
    if (found && node != nullptr) *next = HandleOf(static_cast<T*>(node));
    owner->LeaveLinkSync();
    return found;
}

// A target of the default server.
class ListedTarget : public ListedNode<CISCSITarget> {
public:
    explicit ListedTarget(MHANDLE handle);
};

// True when the handle is a super target of the default server.
bool IsListedTargetEx(MHANDLE handle);
CISCSITargetEx* FindListedTargetEx(MHANDLE handle);

// Super targets are listed by the server but not served by this build:
// what a call on one answers, with a log line.
int SuperTargetUnavailable(const char* operation);

// Runs body(target) for a listed target, held for the call. A super
// target's handle answers what its absence in this build gives; any other
// handle -116.
template <class Body>
int WithListedTarget(MHANDLE handle, const char* operation, Body body)
{
    ListedTarget target(handle);
    if (target) return body(target.get());
    return IsListedTargetEx(handle) ? SuperTargetUnavailable(operation) : RC_UNKNOWN_HANDLE;
}

// Server pools. Calls that use a pool hold the lock shared; adding and
// deleting pools hold it alone, so a pool is never freed under a call.
std::shared_mutex& ServerPoolLock();
// Handle 0 and the default server's own handle name the default server;
// else a pool on its chain. Null when none. Call under ServerPoolLock.
CIocpServer* FindServerPool(MHANDLE handle);
