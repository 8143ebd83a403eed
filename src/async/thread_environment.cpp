/*
 * Combines the captures of several accessors into one object that is entered, left, restored and
 * cloned as a unit. The registry asks its accessors in registration order and the composite keeps
 * that order, so a member's index matches its accessor's. Callers get either the service's
 * accessor or a process-wide fallback.
 */
#include "async/thread_environment.h"

#include "async/service.h"

namespace Async {
namespace Detail {

void CompositeThreadEnvironment::Enter() {
    for (const auto& member : Members)
        member->Enter();
}

void CompositeThreadEnvironment::Leave() {
    for (const auto& member : Members)
        member->Leave();
}

void CompositeThreadEnvironment::Restore() {
    for (const auto& member : Members)
        member->Restore();
}

// Clones member by member, so the copy has its own list and is as independent as each member's
// Clone makes it.
std::shared_ptr<ThreadEnvironment> CompositeThreadEnvironment::Clone() {
    auto copy = std::make_shared<CompositeThreadEnvironment>();
    copy->Members.reserve(Members.size());
    for (const auto& member : Members)
        copy->Members.push_back(member->Clone());
    return copy;
}

void CompositeThreadEnvironmentRegistry::Register(
    std::unique_ptr<ThreadEnvironmentAccessor> accessor) {
    Accessors.push_back(std::shared_ptr<ThreadEnvironmentAccessor>(std::move(accessor)));
}

// Without accessors this yields an empty composite, not a null pointer, so entering, leaving and
// restoring it are loops over nothing.
std::shared_ptr<ThreadEnvironment> CompositeThreadEnvironmentRegistry::Capture() {
    auto composite = std::make_shared<CompositeThreadEnvironment>();
    composite->Members.reserve(Accessors.size());
    // A nested registry is itself an accessor and yields a nested composite.
    for (const auto& accessor : Accessors)
        composite->Members.push_back(accessor->Capture());
    return composite;
}

ThreadEnvironmentAccessor& DefaultThreadEnvironmentAccessor() {
    // Never destroyed: handlers may capture and enter environments during process exit.
    static CompositeThreadEnvironmentRegistry* const registry =
        new CompositeThreadEnvironmentRegistry();
    return *registry;
}

}  // namespace Detail

ThreadEnvironmentAccessor& GetThreadEnvironmentAccessor() {
    if (Service* service = GetService())
        return service->GetThreadEnvironmentAccessor();
    return Detail::DefaultThreadEnvironmentAccessor();
}

}  // namespace Async
