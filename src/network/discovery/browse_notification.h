#pragma once
// What the browse server (network/discovery/browse_server.h) knows of the handles it tells of
// changes: the links of its notification lists and a BrowseNotificationTarget, which a handle
// implements. The server links a registered target into its lists and, on its notification
// thread, calls the target's callback with a directory the target makes; it owns neither the
// target nor its callback's reference. Every field here is guarded by ComputerBrowserLock.
#include "file/dir.h"

class ComputerBrowserPrivateData;

// The links that chain a target into the server's notification lists; both null when it is in
// no list. A list's sentinel is a node linked to itself.
struct ComputerBrowserListNode {
    ComputerBrowserListNode* Previous = nullptr;
    ComputerBrowserListNode* Next = nullptr;
};

class BrowseNotificationTarget : public ComputerBrowserListNode {
public:
    virtual ~BrowseNotificationTarget() = default;

    // The directory handed to the callback for one change: made with the lock held, deleted by
    // the server after the callback returned.
    virtual i_dir* NewNotificationView() = 0;

protected:
    // Set and cleared through ComputerBrowserPrivateData::Register (one reference held).
    dir_notification* Callback = nullptr;

    friend class ComputerBrowserPrivateData;
};
