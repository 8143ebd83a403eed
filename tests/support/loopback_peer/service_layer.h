#pragma once
// The loopback peer's service layer: the serving side of the four remote interfaces the tool
// calls, as component stubs whose routines run through the binding layer's routine base. Serve
// takes the bytes of a request message (connectivity version 2), reads them with the message
// layer, lets the component's stub build the routine of the method and runs it; the routine's
// reply becomes the reply message, a failure going into both "result" and the error part.
//
//   221 ServiceManager       the configured schema, service id, identifier and version
//   198 ServiceCallsManager  the configured user and access-control list; records session ids
//   271 ViewManager          views over the in-memory store; AcquireUpdates and
//                            ReadSubscription hand out the queued updates
//   274 ObjectManager        writes to the in-memory store; echoes changed copies of the units
// Used by one thread at a time (the fake access point serves one call at a time).
#include "common/error.h"
#include "connectivity/parameters_map.h"
#include "dml/remote/view_management.h"
#include "ipc/binding/calls/routine.h"
#include "ipc/binding/calls/service_management_types.h"
#include "ipc/binding/calls/user_types.h"
#include "support/dml_stand_ins.h"
#include "support/loopback_peer/message_layer.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace LoopbackPeer {

// A view specification as the peer reads it from a request (the client only ever writes one).
struct ReceivedViewSpec {
    static constexpr uint64_t NestedVersion = 2;
    static const Serialization::MetaInfoTraits& GetTraits() {
        return Serialization::Generated::NestedForm<Dml::ViewSpec>::GetTraits();
    }
    Dml::ViewSpec Spec;
};
void WriteValue(Serialization::Serializer& serializer, const ReceivedViewSpec& value);
void ReadValue(Serialization::Deserializer& deserializer, ReceivedViewSpec& value);

// The topic of AddInterest (what the subscriber asks to hear of) as the peer reads it.
struct ReceivedTopicSpec {
    uint32_t Subscription = 0;
    ReceivedViewSpec Interest;
};
void WriteValue(Serialization::Serializer& serializer, const ReceivedTopicSpec& value);
void ReadValue(Serialization::Deserializer& deserializer, ReceivedTopicSpec& value);

// Makes the routine of one method from the request's parameter bytes, the version and the
// completion handler.
using RoutineMaker = std::function<std::unique_ptr<Core::Routine>(
    const void*, size_t, uint64_t, const std::shared_ptr<Core::CompletionHandler>&)>;

// The routine of one method of a component object, reading its parameters from the request.
template <typename Component, typename... Args>
RoutineMaker Method(Component& component, const char* interfaceName, const char* methodName,
                    Common::Error (Component::*method)(Args...),
                    std::array<const char*, sizeof...(Args)> names) {
    return [=, &component](const void* data, size_t size, uint64_t version,
                           const std::shared_ptr<Core::CompletionHandler>& handler) {
        using Routine = Binding::Detail::RoutineImpl<Component, Common::Error(Args...)>;
        auto routine = std::make_unique<Routine>(
            Binding::Detail::RoutineInfo{interfaceName, methodName, version}, handler, component,
            method, names);
        routine->ReadRequest(data, size);
        return std::unique_ptr<Core::Routine>(std::move(routine));
    };
}

class ServiceLayer {
public:
    ServiceLayer();
    ~ServiceLayer();

    // The reply message for a request message, or none when no routine answers it (an unknown
    // component or method, or a request that cannot be read).
    std::optional<std::vector<uint8_t>> Serve(const std::vector<uint8_t>& requestMessage);

    // What GetServiceSchema answers; by default {221,5,1,0}, {198,4,1,0}, {271,2,1,1},
    // {274,1,1,1}.
    std::vector<ServiceManagement::InterfaceInfo> Schema;
    uint32_t ServiceId = 33;
    Common::String Identifier = u"loopback";
    ServiceManagement::VersionInfo Version{1, 2, 3, 4};
    Core::User User;
    Core::AccessControlList Acl;
    // When set, the next GetServiceSchema or GetAcl fails with it (once).
    Common::Error SchemaFailure;
    Common::Error AclFailure;
    // Session ids given to SetClientSessionID and ResetClientSessionID, in order.
    std::vector<Common::Guid> SetSessions;
    std::vector<Common::Guid> ResetSessions;
    // Handed out (and emptied) by AcquireUpdates and ReadSubscription.
    std::vector<Dml::ViewManagement::ViewUpdate> QueuedUpdates;
    // The views that are open, by id.
    std::map<uint32_t, Dml::ViewSpec> OpenViews;

    // The stub of a served component, or null.
    Core::ComponentStub* FindStub(uint32_t componentId);

    // Serves the method (index from 1) of a component through another layer's routine from now
    // on.
    void ServeMethod(uint32_t componentId, uint32_t methodIndex, RoutineMaker maker);
    // The hook is called with each request before it is served, outside the peer's
    // one-call-at-a-time lock (the fake access point and the conversation layer call
    // WaitBeforeServe): a layer whose method answers only when it has news waits there, so other
    // calls go on meanwhile.
    void SetBeforeServe(std::function<void(const ReceivedRequest&)> hook);
    void WaitBeforeServe(const std::vector<uint8_t>& requestMessage, int version);
    // The objects of the in-memory store that this view shows (or of the source
    // given to SetReportSource).
    Common::Error Report(const Dml::ViewSpec& spec,
                         std::vector<Serialization::Generated::UnitPtr>& objects);
    // Every view's objects come from the source from now on (set it before the peer's threads
    // run).
    using ReportSource = std::function<Common::Error(
        const Dml::ViewSpec&, std::vector<Serialization::Generated::UnitPtr>&)>;
    void SetReportSource(ReportSource source) { Source = std::move(source); }

    TestSupport::ObjectStoreStandIn& Store() { return *Objects; }
    // The last request read, with its XML part.
    const ReceivedRequest& LastRequest() const { return Last; }

private:
    class Components;

    std::unique_ptr<TestSupport::ObjectStoreStandIn> Objects;
    std::unique_ptr<Components> Stubs;
    ReceivedRequest Last;
    std::mutex HookLock;
    std::function<void(const ReceivedRequest&)> BeforeServe;
    ReportSource Source;
};

}  // namespace LoopbackPeer
