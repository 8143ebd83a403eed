#pragma once
// What the core's front ends (post office, object editor) share: the state a request carries on
// its job and the link to the dispose manager that swaps the inner object for a disposed one.
// Internal to the server layer.
#include "async/delegating_handler.h"
#include "async/life_cycle_completion.h"
#include "dml/server/core/disposable.h"
#include "dml/server/core/premature_destruction_check.h"
#include "dml/server/gateway/server_view.h"
#include "por/unit/unit_copy.h"

#include <memory>
#include <mutex>
#include <utility>

namespace Dml::FrontEnd {

// Each disposed object raises its error at a site of its own, named "Create".
inline Common::Error DisposedError(Common::LineTag tag) {
    return Common::MakeTraceLevelError(DisposedObjectAccess,
                                       u"DML: Cannot access a disposed object.", 1, tag);
}

// The request's data, its check and the environment handler over the check, all riding on the
// returned job. Members are destroyed in reverse: the handler first, the check, then the units
// the check prints.
struct RequestState {
    std::shared_ptr<const Por::View::Unit> First;
    std::shared_ptr<const Por::View::Unit> Second;
    std::unique_ptr<AsyncPrematureDestructionCheck> Check;
    std::unique_ptr<Async::EnvironmentPreservingHandler> Handler;
};

inline std::shared_ptr<const Por::View::Unit> Copy(const Por::View::Unit& unit) {
    return Por::Util::CopyUnit(unit, *Por::GetDefaultUnitFactory());
}

// The link to the dispose manager shared by every front end; disposal replaces the inner
// reference with the disposed object.
template <typename Inner>
class DisposableLink : public Disposable {
public:
    DisposableLink(DisposeManager& manager, std::shared_ptr<Inner> inner,
                   const std::shared_ptr<Inner>& disposed)
        : Manager(&manager), InnerObject(std::move(inner)), DisposedObject(disposed) {
        manager.Register(*this);
    }
    ~DisposableLink() override {
        DisposeManager* manager = nullptr;
        std::shared_ptr<Inner> released;
        {
            std::lock_guard<std::mutex> lock(Mutex);
            released = std::move(InnerObject);
            std::swap(manager, Manager);
        }
        released.reset();  // outside the lock: the inner object's destruction may take a while
        if (manager)
            manager->Unregister(*this);
    }
    // The dispose-all that calls this has already taken the front end out of the registry.
    std::shared_ptr<Async::Job> Dispose(Async::ActionHandler& handler) override {
        std::shared_ptr<Inner> released;
        {
            std::lock_guard<std::mutex> lock(Mutex);
            Manager = nullptr;
            released = std::exchange(InnerObject, DisposedObject);
        }
        released.reset();  // outside the lock, as in the destructor
        return Async::ReportCompletion(Common::Success, handler);
    }

protected:
    // A copy taken under the lock, so a request keeps the inner object it started with while a
    // dispose swaps in the disposed one.
    std::shared_ptr<Inner> Inner_() const {
        std::lock_guard<std::mutex> lock(Mutex);
        return InnerObject;
    }

private:
    mutable std::mutex Mutex;
    DisposeManager* Manager;
    std::shared_ptr<Inner> InnerObject;
    std::shared_ptr<Inner> DisposedObject;
};

inline std::shared_ptr<Async::Job> Bind(const std::shared_ptr<Async::Job>& job,
                                        const std::shared_ptr<RequestState>& state) {
    return Async::Detail::BindLifeCycle(job, state);
}

}  // namespace Dml::FrontEnd
