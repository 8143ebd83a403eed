/*
 * Keeps an intrusive list of callbacks per thread: the head sits in a thread-local slot and the
 * links live in the callbacks themselves, so registering one allocates no node. The free functions
 * look the storage up anew on every call. A scoped callback pushes and pops through that lookup,
 * so the same storage must be in force at its construction and its destruction.
 */
#include "async/synchronization_callback.h"

#include "async/service.h"
#include "common/assertion.h"
#include "common/tls.h"

namespace Async {

TlsSynchronizationCallbackStorage::TlsSynchronizationCallbackStorage()
    : Slot(Common::Tls::Allocate(nullptr)) {}

TlsSynchronizationCallbackStorage::~TlsSynchronizationCallbackStorage() {
    if (Slot != Common::Tls::OUT_OF_INDEXES)
        Common::Tls::Free(Slot);
}

SynchronizationCallback* TlsSynchronizationCallbackStorage::GetTop() {
    return static_cast<SynchronizationCallback*>(Common::Tls::GetValue(Slot));
}

void TlsSynchronizationCallbackStorage::Push(SynchronizationCallback& callback) {
    // The link is set before the head moves: with A on top, pushing B gives B, then A.
    callback.SetNext(GetTop());
    Common::Tls::SetValue(Slot, &callback);
}

SynchronizationCallback* TlsSynchronizationCallbackStorage::Pop() {
    SynchronizationCallback* top = GetTop();
    // The popped callback keeps its own link; an empty chain just stores null again.
    Common::Tls::SetValue(Slot, top ? top->GetNext() : nullptr);
    return top;
}

void TlsSynchronizationCallbackStorage::Synchronize(void* context) {
    // The link is read after Synchronize returns, so a callback must stay alive through its own
    // call.
    for (SynchronizationCallback* callback = GetTop(); callback; callback = callback->GetNext())
        if (callback->Synchronize(context))
            return;
}

namespace {
// Built on first use and destroyed at exit; used whenever no service is available.
TlsSynchronizationCallbackStorage& DefaultSynchronizationCallbackStorage() {
    static TlsSynchronizationCallbackStorage storage;
    return storage;
}
}  // namespace

SynchronizationCallbackStorage* GetSynchronizationCallbackStorage() {
    if (Service* service = GetService())
        return service->GetSynchronizationCallbackStorage();
    return &DefaultSynchronizationCallbackStorage();
}

void RunSynchronizationCallbacks(void* context) {
    GetSynchronizationCallbackStorage()->Synchronize(context);
}

ScopedSynchronizationCallback::ScopedSynchronizationCallback() {
    GetSynchronizationCallbackStorage()->Push(*this);
}

ScopedSynchronizationCallback::~ScopedSynchronizationCallback() {
    GetSynchronizationCallbackStorage()->Pop();
}

void ScopedSynchronizationCallback::SetNext(SynchronizationCallback* next) {
    COMMON_ASSERT(Next == 0);
    Next = next;
}

}  // namespace Async
