#pragma once
// The object manager (component 274, "ObjectManager"), the write interface of a live server's
// object database: request creators only; the remote object registry runs them itself.
//
// Methods (index, parameters, versions): 1 RegisterObject "object" 1-1; 2 UpdateObject
// "objectId", "patch" 1-1; 3 UnregisterObject "objectId" 1-1. Units are shared, not copied; the
// reply's copies of them are read and dropped, so the caller's units never change.
#include "dml/remote/view_management.h"
#include "ipc/binding/calls/access_point.h"
#include "ipc/binding/calls/routine.h"

#include <memory>
#include <string_view>

namespace Dml::ObjectManagement {

using UnitPtr = std::shared_ptr<const Por::View::Unit>;

std::unique_ptr<Binding::Request> CreateRegisterObjectRequest(UnitPtr object);
std::unique_ptr<Binding::Request> CreateUpdateObjectRequest(UnitPtr objectId, UnitPtr patch);
std::unique_ptr<Binding::Request> CreateUnregisterObjectRequest(UnitPtr objectId);

// Whether the call, named "<component>.<method>" as a failed request names it, is a write of
// the server's object database: a call of the object manager. The other calls of a live road
// (opening a view, a count, a page, the service's own set-up calls) only read.
bool IsWriteCall(std::string_view call);

// The description of component 274, registered before main: flags 1, three methods, version 1,
// lowest version 1, features 1.
const Core::ComponentInfo& GetObjectManagerComponentInfo();

}  // namespace Dml::ObjectManagement
