#pragma once
// The post offices and object registries a core hands out: front ends over the core's shared
// post-office chain or object editor that refuse empty requests, run the caller's completion in
// the caller's thread environment, leave a crash note when a job is released before completion,
// and answer 0x00FC0017 once the core has disposed them. A subscription read whose job is released
// before completion is dropped: its reader and handler are not reached again, its inner read is
// cancelled, and news that still reaches it goes to the next read. The caller owns a front end; it
// registers with the core's dispose manager, which must outlive it. Requests may come from any
// thread; the inner reference is read and replaced atomically.
#include "dml/api/client_interfaces.h"
#include "dml/server/core/disposable.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

namespace Dml {

inline constexpr uint32_t EmptyRequestSpecification = 0x00FC001F;

// 0x00FC001F when the view spec has neither a pattern nor options; success otherwise.
Common::Error ValidateViewSpec(const ViewSpec& viewSpec);

std::unique_ptr<PostOffice> CreateDisposablePostOffice(DisposeManager& manager,
                                                       std::shared_ptr<PostOffice> inner);
std::unique_ptr<ObjectRegistry> CreateDisposableObjectEditor(DisposeManager& manager,
                                                             std::shared_ptr<ObjectRegistry> inner);

// The core's registry of disposables. DisposeAll takes every registered disposable out and
// disposes them side by side; its handler completes when all have, with the first failure.
// A disposable registered afterwards waits for the next DisposeAll.
class DisposeRegistry : public DisposeManager {
public:
    DisposeRegistry();
    ~DisposeRegistry() override;
    void Register(Disposable& disposable) override;
    void Unregister(Disposable& disposable) override;
    std::shared_ptr<Async::Job> DisposeAll(Async::ActionHandler& handler);
    // Blocks the calling thread until DisposeAll completes; never call it from a thread the
    // disposals need. Answers the result.
    Common::Error DisposeAllAndWait();
    size_t GetCount() const;

private:
    struct State;
    std::unique_ptr<State> RegistryState;
};

}  // namespace Dml
