#pragma once
// Objects that a core disposes when it shuts down, and the core's registry of them. A
// disposable registers itself (a plain reference, not owned) and unregisters before it is
// destroyed; the manager's own lock guards the set, so any thread may register and unregister.
#include "async/job.h"
#include "common/non_copyable.h"

#include <memory>

namespace Dml {

class Disposable : public Common::NonCopyable {
public:
    virtual ~Disposable() = default;
    virtual std::shared_ptr<Async::Job> Dispose(Async::ActionHandler& handler) = 0;
};

class DisposeManager : public Common::NonCopyable {
public:
    virtual ~DisposeManager() = default;
    // Adds the disposable; nothing when it is registered already.
    virtual void Register(Disposable& disposable) = 0;
    virtual void Unregister(Disposable& disposable) = 0;
};

}  // namespace Dml
