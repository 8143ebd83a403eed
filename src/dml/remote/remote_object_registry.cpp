/*
 * Turns each registry write into a runner job that calls the object manager. The view forms
 * deep-copy their units and pass the copies to the unit forms, which put shares of them into a
 * command; StartRunner then runs the command and returns it as the caller's job. Apart from that
 * path, a process-wide atomic counter, raised and lowered by the registry's constructor and
 * destructor, answers HasRemoteObjectRegistry.
 */
#include "dml/remote/remote_object_registry.h"

#include "dml/remote/object_manager.h"
#include "dml/remote/async_request.h"
#include "por/unit/unit_copy.h"

#include <atomic>
#include <cstdint>

namespace Dml::Client {

namespace {

using UnitPtr = std::shared_ptr<const Por::View::Unit>;

// A write of one unit: RegisterObject "object" or UnregisterObject "objectId".
template <std::unique_ptr<Binding::Request> (*CreateWrite)(UnitPtr)>
class SingleUnitCommand final : public SmartRequestRunner {
public:
    SingleUnitCommand(const std::shared_ptr<Binding::AccessPoint>& accessPoint,
                      Async::ActionHandler& handler, UnitPtr unit)
        : SmartRequestRunner(accessPoint, handler), Unit(std::move(unit)) {}

private:
    // The creator is a template argument, so registering and unregistering are distinct command
    // types that differ only in the request made here.
    std::unique_ptr<Binding::Request> CreateRequest() override { return CreateWrite(Unit); }

    // A share of the unit, which keeps it alive for the command even after the caller has dropped
    // its own handle.
    const UnitPtr Unit;
};

using RegisterObjectCommand = SingleUnitCommand<&ObjectManagement::CreateRegisterObjectRequest>;
using UnregisterObjectCommand = SingleUnitCommand<&ObjectManagement::CreateUnregisterObjectRequest>;

// Updates an object, which takes two units and so does not fit the one-unit signature of
// SingleUnitCommand. Key and patch have the same type, so a swapped pair would still compile: the
// key comes first in the constructor, the request and the callers alike.
class UpdateObjectCommand final : public SmartRequestRunner {
public:
    UpdateObjectCommand(const std::shared_ptr<Binding::AccessPoint>& accessPoint,
                        Async::ActionHandler& handler, UnitPtr objectId, UnitPtr patch)
        : SmartRequestRunner(accessPoint, handler),
          ObjectId(std::move(objectId)),
          Patch(std::move(patch)) {}

private:
    std::unique_ptr<Binding::Request> CreateRequest() override {
        return ObjectManagement::CreateUpdateObjectRequest(ObjectId, Patch);
    }

    const UnitPtr ObjectId;
    const UnitPtr Patch;
};

// The registries that live now.
std::atomic<uint64_t> LivingRegistries{0};

}  // namespace

RemoteObjectRegistry::RemoteObjectRegistry(const std::shared_ptr<Binding::AccessPoint>& accessPoint,
                                           Por::Construction::UnitFactory* factory)
    : AccessPoint(accessPoint), Factory(factory) {
    ++LivingRegistries;
}

RemoteObjectRegistry::~RemoteObjectRegistry() { --LivingRegistries; }

// True for the moment of the load only. With two registries alive the count is 2, and destroying
// one leaves 1, so the answer stays true until the second is gone as well.
bool HasRemoteObjectRegistry() { return LivingRegistries.load() != 0; }

std::shared_ptr<Async::Job> RemoteObjectRegistry::Register(const Por::View::Unit& object,
                                                           Async::ActionHandler& handler) {
    // The copied handle is a temporary that ends with this statement; the unit lives on through
    // the share the command took.
    return RegisterUnit(Copy(object), handler);
}

std::shared_ptr<Async::Job> RemoteObjectRegistry::RegisterUnit(const Por::Unit& object,
                                                               Async::ActionHandler& handler) {
    // The qualified name picks the base's ShareUnit, whose pointer fits the shared pointer to a
    // const unit that the command keeps.
    return StartRunner<RegisterObjectCommand>(AccessPoint, handler, object.ConstUnit::ShareUnit());
}

std::shared_ptr<Async::Job> RemoteObjectRegistry::Update(const Por::View::Unit& key,
                                                         const Por::View::Unit& patch,
                                                         Async::ActionHandler& handler) {
    // Copied in a statement of its own, so the key is copied before the patch; as two arguments of
    // one call their order would be unspecified.
    const Por::Unit keyCopy = Copy(key);
    return UpdateUnit(keyCopy, Copy(patch), handler);
}

std::shared_ptr<Async::Job> RemoteObjectRegistry::UpdateUnit(const Por::ConstUnit& key,
                                                             const Por::Unit& patch,
                                                             Async::ActionHandler& handler) {
    return StartRunner<UpdateObjectCommand>(AccessPoint, handler, key.ShareUnit(),
                                           patch.ConstUnit::ShareUnit());
}

std::shared_ptr<Async::Job> RemoteObjectRegistry::Unregister(const Por::View::Unit& key,
                                                             Async::ActionHandler& handler) {
    return UnregisterUnit(Copy(key), handler);
}

std::shared_ptr<Async::Job> RemoteObjectRegistry::UnregisterUnit(const Por::ConstUnit& key,
                                                                 Async::ActionHandler& handler) {
    return StartRunner<UnregisterObjectCommand>(AccessPoint, handler, key.ShareUnit());
}

// Used by the view forms alone, which therefore need a non-null factory; the unit forms do not
// touch it.
Por::Unit RemoteObjectRegistry::Copy(const Por::View::Unit& unit) const {
    return Por::Unit(Por::Util::CopyUnit(unit, *Factory));
}

}  // namespace Dml::Client
