#pragma once
// Dml::Client::RemoteObjectRegistry: the object registry of a running service. Every write is one
// call of the service's object manager (component 274) through a connected access point, run as a
// request runner job (async_request.h): RegisterUnit sends RegisterObject "object", UpdateUnit
// UpdateObject "objectId" then "patch", UnregisterUnit UnregisterObject "objectId". The commands
// share the caller's units rather than copy them, so those must not change while a command runs;
// the view forms (Register, Update, Unregister) first copy their units with the registry's factory,
// and a failed copy is thrown before any job is made. Success means the service carried out the
// call; any failure reaches the handler unchanged and nothing is retried.
//
// The registry holds no lock and no state but its access point and factory; any number of
// operations may run at once. Destroying it releases only its access-point reference: running
// commands keep their own and finish normally. The factory belongs to the caller, who keeps it
// alive as long as the registry.
#include "dml/api/client_interfaces.h"
#include "ipc/binding/calls/access_point.h"

#include <memory>

namespace Dml::Client {

class RemoteObjectRegistry final : public Dml::ObjectRegistry {
public:
    RemoteObjectRegistry(const std::shared_ptr<Binding::AccessPoint>& accessPoint,
                         Por::Construction::UnitFactory* factory);
    ~RemoteObjectRegistry() override;

    std::shared_ptr<Async::Job> Register(const Por::View::Unit& object,
                                         Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> RegisterUnit(const Por::Unit& object,
                                             Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> Update(const Por::View::Unit& key, const Por::View::Unit& patch,
                                       Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> UpdateUnit(const Por::ConstUnit& key, const Por::Unit& patch,
                                           Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> Unregister(const Por::View::Unit& key,
                                           Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> UnregisterUnit(const Por::ConstUnit& key,
                                               Async::ActionHandler& handler) override;

private:
    // A deep copy of the unit made by the registry's factory, owned by the handle.
    Por::Unit Copy(const Por::View::Unit& unit) const;

    const std::shared_ptr<Binding::AccessPoint> AccessPoint;
    Por::Construction::UnitFactory* const Factory;
};

// Whether a RemoteObjectRegistry lives in this process now: a running service may be written
// to. Callable from any thread (one atomic counter).
bool HasRemoteObjectRegistry();

}  // namespace Dml::Client
