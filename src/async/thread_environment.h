#pragma once
// Thread environments: the per-thread state that has to travel with work that starts on one
// thread and continues on another. Components register accessors, each capturing its own piece;
// the composite registry combines them, so one Capture describes the whole environment of the
// calling thread. Accessors are registered before work that captures starts (no lock guards the
// list); a captured environment is never changed afterwards and may be held by any thread.
#include "common/non_copyable.h"

#include <memory>
#include <vector>

namespace Async {

class ThreadEnvironment : public Common::NonCopyable {
public:
    virtual ~ThreadEnvironment() = default;
    // Makes this environment current on the calling thread.
    virtual void Enter() = 0;
    // Undoes Enter.
    virtual void Leave() = 0;
    // Makes a previously captured environment current again.
    virtual void Restore() = 0;
    virtual std::shared_ptr<ThreadEnvironment> Clone() = 0;
};

class ThreadEnvironmentAccessor : public Common::NonCopyable {
public:
    virtual ~ThreadEnvironmentAccessor() = default;
    // The calling thread's current state; never empty.
    virtual std::shared_ptr<ThreadEnvironment> Capture() = 0;
};

class ThreadEnvironmentRegistry : public Common::NonCopyable {
public:
    virtual ~ThreadEnvironmentRegistry() = default;
    // Takes ownership; accessors stay until the registry is destroyed.
    virtual void Register(std::unique_ptr<ThreadEnvironmentAccessor> accessor) = 0;
};

namespace Detail {

// One member per accessor of the registry that captured it, in registration order.
class CompositeThreadEnvironment : public ThreadEnvironment {
public:
    // Enter, Leave and Restore all walk the members first to last (Leave too, not reversed).
    void Enter() override;
    void Leave() override;
    void Restore() override;
    std::shared_ptr<ThreadEnvironment> Clone() override;

    std::vector<std::shared_ptr<ThreadEnvironment>> Members;
};

// The service's registry, handed out as the one accessor that captures through all others.
class CompositeThreadEnvironmentRegistry : public ThreadEnvironmentRegistry,
                                          public ThreadEnvironmentAccessor {
public:
    void Register(std::unique_ptr<ThreadEnvironmentAccessor> accessor) override;
    // A new composite with the capture of every accessor, first to last.
    std::shared_ptr<ThreadEnvironment> Capture() override;

private:
    std::vector<std::shared_ptr<ThreadEnvironmentAccessor>> Accessors;
};

// A registry without accessors, for code that runs while no service is available.
ThreadEnvironmentAccessor& DefaultThreadEnvironmentAccessor();

}  // namespace Detail

// The service's accessor, or the default one while no service is available.
ThreadEnvironmentAccessor& GetThreadEnvironmentAccessor();

}  // namespace Async
