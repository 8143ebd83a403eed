#pragma once
// Synchronization callbacks let code register itself on the calling thread for as long as it
// runs; right before the thread blocks on an asynchronous result (Async::WaitingHandler), every
// registered callback is told so and may hand work that only this thread would do next to the
// service's pool, so that the wait cannot depend on the blocked thread itself. Each thread has
// its own chain, innermost first, touched only by that thread; no locks.
#include "common/non_copyable.h"

#include <cstdint>

namespace Async {

class SynchronizationCallback : public Common::NonCopyable {
public:
    virtual ~SynchronizationCallback() = default;
    // The next outer callback of the chain.
    virtual SynchronizationCallback* GetNext() = 0;
    virtual void SetNext(SynchronizationCallback* next) = 0;
    // Told that the thread is about to block; true stops the walk of the chain.
    virtual bool Synchronize(void* context) = 0;
};

// The calling thread's chain.
class SynchronizationCallbackStorage : public Common::NonCopyable {
public:
    virtual ~SynchronizationCallbackStorage() = default;
    virtual SynchronizationCallback* GetTop() = 0;
    virtual void Push(SynchronizationCallback& callback) = 0;
    // Removes and answers the innermost callback (null when there is none).
    virtual SynchronizationCallback* Pop() = 0;
    // Walks the chain from the innermost callback until one answers true.
    virtual void Synchronize(void* context) = 0;
};

// A storage over one thread-local slot holding each thread's innermost callback.
class TlsSynchronizationCallbackStorage : public SynchronizationCallbackStorage {
public:
    TlsSynchronizationCallbackStorage();
    ~TlsSynchronizationCallbackStorage() override;
    SynchronizationCallback* GetTop() override;
    void Push(SynchronizationCallback& callback) override;
    SynchronizationCallback* Pop() override;
    void Synchronize(void* context) override;

private:
    const uint32_t Slot;
};

// The service's storage when there is a service, else the process's default storage.
SynchronizationCallbackStorage* GetSynchronizationCallbackStorage();

// Tells the calling thread's callbacks that it is about to block.
void RunSynchronizationCallbacks(void* context);

// A callback registered on the constructing thread for its lifetime. Build and destroy them in
// nested order on one thread; the destructor pops the innermost callback of the thread's chain.
class ScopedSynchronizationCallback : public SynchronizationCallback {
public:
    ScopedSynchronizationCallback();
    ~ScopedSynchronizationCallback() override;
    SynchronizationCallback* GetNext() override { return Next; }
    // Reports "Next == 0" when a next callback is already set, then overwrites it.
    void SetNext(SynchronizationCallback* next) override;

private:
    SynchronizationCallback* Next = nullptr;
};

}  // namespace Async
