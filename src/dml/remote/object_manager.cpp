/*
 * Builds the three write requests of component 274 and enters that component's description in the
 * binding layer. The creators assemble a request from a method index, a method name and named unit
 * parameters; nothing is sent until an access point makes a job of the result. The two one-unit
 * writes go through a shared helper, while the update, with two units, spells out its own request
 * type.
 */
#include "dml/remote/object_manager.h"

#include "ipc/binding/calls/stub_support.h"

namespace Dml::ObjectManagement {
namespace {

using Binding::Detail::ParameterHolder;

constexpr uint32_t ObjectManagerId = 274;

Binding::Detail::RequestInfo ObjectManagerInfo(uint32_t index, const char* method) {
    return Binding::Detail::RequestInfo(ObjectManagerId, index, "ObjectManager", method, 1, 1);
}

std::unique_ptr<Binding::Request> CreateOneUnitRequest(uint32_t index, const char* method,
                                                       const char* name, const UnitPtr& unit) {
    // The lambda borrows the arguments by reference, so it is valid only while this call lasts;
    // the holder takes the unit by its shared pointer.
    return Binding::Detail::MakeRequest([&]() -> std::unique_ptr<Binding::Request> {
        return std::make_unique<Binding::Detail::RequestImpl<void(UnitPtr)>>(
            ObjectManagerInfo(index, method), ParameterHolder<UnitPtr>(name, unit));
    });
}

const Binding::Detail::ComponentRegistrar ObjectManagerRegistrar(GetObjectManagerComponentInfo());

}  // namespace

// The trailing dot is part of the test: "ObjectManager.UpdateObject" matches, while a call of a
// component whose name merely starts the same way, such as "ObjectManagerX.Get", does not.
bool IsWriteCall(std::string_view call) { return call.starts_with("ObjectManager."); }

const Core::ComponentInfo& GetObjectManagerComponentInfo() {
    // Built on the first call, so the registrar above can ask for it during static initialization
    // without depending on the order in which globals are made.
    static const Binding::Detail::ComponentInfoImpl<ObjectManagerId> info({1, 3, 1, 1, 1},
                                                                         COMMON_LINE_TAG);
    return info;
}

std::unique_ptr<Binding::Request> CreateRegisterObjectRequest(UnitPtr object) {
    return CreateOneUnitRequest(1, "RegisterObject", "object", object);
}

std::unique_ptr<Binding::Request> CreateUpdateObjectRequest(UnitPtr objectId, UnitPtr patch) {
    return Binding::Detail::MakeRequest([&]() -> std::unique_ptr<Binding::Request> {
        return std::make_unique<Binding::Detail::RequestImpl<void(UnitPtr, UnitPtr)>>(
            ObjectManagerInfo(2, "UpdateObject"), ParameterHolder<UnitPtr>("objectId", objectId),
            ParameterHolder<UnitPtr>("patch", patch));
    });
}

std::unique_ptr<Binding::Request> CreateUnregisterObjectRequest(UnitPtr objectId) {
    return CreateOneUnitRequest(3, "UnregisterObject", "objectId", objectId);
}

}  // namespace Dml::ObjectManagement
