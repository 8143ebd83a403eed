/*
 * Answers service calls inside the test process. Serve reads a request message, finds the stub for
 * its component, lets the stub make a routine for the method index, runs it and packs the
 * collected result into a reply. Components holds the peer's own methods for four components; they
 * work on the fields of ServiceLayer, which a test can set beforehand and look at afterwards, and
 * on an in-memory object store. ServeMethod swaps in another layer's method. The method table and
 * the hook have locks of their own, while the other fields are used here without one.
 */
#include "support/loopback_peer/service_layer.h"

#include "dml/api/entry_point.h"
#include "dml/remote/object_manager.h"
#include "dml/remote/view_manager.h"
#include "ipc/binding/calls/service_calls_manager.h"
#include "ipc/binding/calls/service_manager.h"
#include "por/unit/const_unit.h"
#include "por/unit/unit_copy.h"
#include "serialize/generated/fields.h"

#include <array>
#include <functional>
#include <mutex>

namespace LoopbackPeer {
namespace {

using Serialization::Generated::UnitPtr;
using Dml::ViewManagement::ViewUpdate;

// Failures of the peer's own methods.
constexpr uint32_t PeerFailureCode = 0x00FCFE02;

constexpr const char* const ViewSpecFields[] = {"Pattern", "Options"};

// Subscribe ignores its specification, so reading one takes nothing from the deserializer.
struct ReceivedSubscriptionSpec {};
[[maybe_unused]] void WriteValue(Serialization::Serializer&, const ReceivedSubscriptionSpec&) {}
void ReadValue(Serialization::Deserializer&, ReceivedSubscriptionSpec&) {}

constexpr const char* const TopicSpecFields[] = {"Subscription", "Interest"};

// The line tag expands here, so it is the same for each failure made through this function.
Common::Error PeerFailure(const char16_t* message) {
    return Common::Error(PeerFailureCode, message, COMMON_LINE_TAG);
}

// Maps method indexes, which count from 1, to routine makers. The component info is held by
// reference and must outlive the stub.
class PeerStub final : public Core::ComponentStub {
public:
    PeerStub(const Core::ComponentInfo& info, std::vector<RoutineMaker> methods)
        : Info(info), Methods(std::move(methods)) {}

    const Core::ComponentInfo& GetComponentInfo() override { return Info; }

    // Guarded: another layer may serve a method once the peer's threads run.
    void Replace(uint32_t methodIndex, RoutineMaker maker) {
        std::lock_guard<std::mutex> held(MethodsLock);
        // Replaces an existing method and cannot add one. With four methods, index 4 changes slot
        // 3, while 0 and 5 are ignored.
        if (methodIndex != 0 && methodIndex <= Methods.size())
            Methods[methodIndex - 1] = std::move(maker);
    }

    void GetRoutine(std::unique_ptr<Core::Routine>& routine, uint32_t methodIndex,
                    const void* data, size_t size, uint64_t version,
                    const std::shared_ptr<Core::CompletionHandler>& handler) override {
        // The maker is copied under the lock and called outside it, so a Replace meanwhile neither
        // waits for the call nor destroys the maker in use.
        RoutineMaker make;
        {
            std::lock_guard<std::mutex> held(MethodsLock);
            // Leaves routine null, which Serve turns into no answer.
            if (methodIndex == 0 || methodIndex > Methods.size())
                return;
            make = Methods[methodIndex - 1];
        }
        try {
            routine = make(data, size, version, handler);
        } catch (const Common::Error&) {
            // A request the peer cannot read gets no answer.
        }
    }

private:
    const Core::ComponentInfo& Info;
    std::mutex MethodsLock;
    std::vector<RoutineMaker> Methods;
};

// Keeps its own copy of each reported object, so the list stays valid after the report ends.
class CollectingReader final : public Dml::ReportReader {
public:
    void OnSubject(const Por::View::Unit& object) override {
        Objects.push_back(UnitPtr(Por::Util::CopyUnit(object, *Por::GetDefaultUnitFactory())));
    }
    std::vector<UnitPtr> Objects;
};

class ResultHandler final : public Async::ActionHandler {
public:
    void Completed(const Common::Error& result) override { Result = result; }
    Common::Error Result;
};

// The object methods put this in their by-reference arguments, so a reply does not carry the
// request's units back.
UnitPtr EchoUnit() { return UnitPtr(Por::GetDefaultUnitFactory()->CreateString(u"echo")); }

// Completed tells a routine that finished with an empty body from one that has not finished.
class ReplyCollector final : public Core::CompletionHandler {
public:
    void Complete(const Common::Error& result, const void* data, size_t size) override {
        Result = result;
        const auto* bytes = static_cast<const uint8_t*>(data);
        // Null data gives an empty body, whatever size says.
        Body.assign(bytes, bytes + (data ? size : 0));
        Completed = true;
    }
    bool Completed = false;
    Common::Error Result;
    std::vector<uint8_t> Body;
};

}  // namespace

void WriteValue(Serialization::Serializer& serializer, const ReceivedViewSpec& value) {
    Dml::WriteValue(serializer, value.Spec);
}

// Reads the two fields in the order of ViewSpecFields; keep the table and these calls in step.
void ReadValue(Serialization::Deserializer& deserializer, ReceivedViewSpec& value) {
    Serialization::Generated::FieldReader fields(deserializer, ViewSpecFields);
    fields.Read("Pattern", value.Spec.Pattern);
    fields.Read("Options", value.Spec.Options);
}

void WriteValue(Serialization::Serializer& serializer, const ReceivedTopicSpec& value) {
    Serialization::Generated::WriteField(serializer, "Subscription", value.Subscription);
    Serialization::Generated::WriteField(serializer, "Interest", value.Interest);
}

void ReadValue(Serialization::Deserializer& deserializer, ReceivedTopicSpec& value) {
    Serialization::Generated::FieldReader fields(deserializer, TopicSpecFields);
    fields.Read("Subscription", value.Subscription);
    fields.Read("Interest", value.Interest);
}

// Holds the stubs and the methods behind them. It keeps a reference to the layer that owns it, so
// changes to the layer's fields show in the next call.
class ServiceLayer::Components {
public:
    explicit Components(ServiceLayer& layer) : Layer(layer) {
        // The position in each list is the method index a request names: GetServiceSchema is 1 and
        // GetServiceVersion is 4. Inserting or reordering entries would send calls to the wrong
        // method. The names in braces match the method's parameters one by one, in order.
        Add(ServiceManagement::GetServiceManagerComponentInfo(),
            {Method(*this, "ServiceManager", "GetServiceSchema", &Components::GetServiceSchema,
                    {"schema"}),
             Method(*this, "ServiceManager", "GetServiceID", &Components::GetServiceID,
                    {"serviceID"}),
             Method(*this, "ServiceManager", "GetServiceIdentifier",
                    &Components::GetServiceIdentifier, {"identifier"}),
             Method(*this, "ServiceManager", "GetServiceVersion", &Components::GetServiceVersion,
                    {"info"})});
        Add(Core::GetServiceCallsManagerComponentInfo(),
            {Method(*this, "ServiceCallsManager", "GetConnectedUserInfo",
                    &Components::GetConnectedUserInfo, {"info"}),
             Method(*this, "ServiceCallsManager", "GetAcl", &Components::GetAcl, {"acl"}),
             Method(*this, "ServiceCallsManager", "SetClientSessionID",
                    &Components::SetClientSessionID, {"clientSessionID"}),
             Method(*this, "ServiceCallsManager", "ResetClientSessionID",
                    &Components::ResetClientSessionID, {"clientSessionID"})});
        Add(Dml::ViewManagement::GetViewManagerComponentInfo(),
            {Method(*this, "ViewManager", "OpenDynamicView", &Components::OpenDynamicView,
                    {"specification", "viewID", "snapshot"}),
             Method(*this, "ViewManager", "OpenStaticView", &Components::OpenStaticView,
                    {"specification", "snapshot"}),
             Method(*this, "ViewManager", "AcquireUpdates", &Components::AcquireUpdates,
                    {"viewID", "updates"}),
             Method(*this, "ViewManager", "CloseView", &Components::CloseView, {"viewID"}),
             Method(*this, "ViewManager", "Subscribe", &Components::Subscribe,
                    {"spec", "subscription"}),
             Method(*this, "ViewManager", "AddInterest", &Components::AddInterest,
                    {"spec", "topic"}),
             Method(*this, "ViewManager", "ReadSubscription", &Components::ReadSubscription,
                    {"subscriber", "updates"}),
             Method(*this, "ViewManager", "RemoveInterest", &Components::RemoveInterest,
                    {"topic"}),
             Method(*this, "ViewManager", "Unsubscribe", &Components::Unsubscribe,
                    {"subscriber"})});
        Add(Dml::ObjectManagement::GetObjectManagerComponentInfo(),
            {Method(*this, "ObjectManager", "RegisterObject", &Components::RegisterObject,
                    {"object"}),
             Method(*this, "ObjectManager", "UpdateObject", &Components::UpdateObject,
                    {"objectId", "patch"}),
             Method(*this, "ObjectManager", "UnregisterObject", &Components::UnregisterObject,
                    {"objectId"})});
    }

    // The snapshot of the in-memory store that this view shows.
    Common::Error Snapshot(const Dml::ViewSpec& spec, std::vector<UnitPtr>& objects) {
        // Takes the same path as the view calls, so a Source set on the layer answers here too, in
        // place of the store.
        return Report(spec, objects);
    }

    Core::ComponentStub* Find(uint32_t id) {
        auto found = Stubs.find(id);
        return found == Stubs.end() ? nullptr : found->second.get();
    }

    // 221
    Common::Error GetServiceSchema(std::vector<ServiceManagement::InterfaceInfo>& schema) {
        // A set failure is used once: the exchange returns it and resets the field, so the
        // following call gets the schema.
        if (!Layer.SchemaFailure.IsSuccess())
            return std::exchange(Layer.SchemaFailure, Common::Error());
        schema = Layer.Schema;
        return Common::Success;
    }
    Common::Error GetServiceID(unsigned int& serviceId) {
        serviceId = Layer.ServiceId;
        return Common::Success;
    }
    Common::Error GetServiceIdentifier(Common::String& identifier) {
        identifier = Layer.Identifier;
        return Common::Success;
    }
    Common::Error GetServiceVersion(ServiceManagement::VersionInfo& info) {
        info = Layer.Version;
        return Common::Success;
    }

    // 198
    Common::Error GetConnectedUserInfo(Core::User& info) {
        info = Layer.User;
        return Common::Success;
    }
    Common::Error GetAcl(Core::AccessControlList& acl) {
        // One use per failure, as in GetServiceSchema.
        if (!Layer.AclFailure.IsSuccess())
            return std::exchange(Layer.AclFailure, Common::Error());
        acl = Layer.Acl;
        return Common::Success;
    }
    Common::Error SetClientSessionID(const Common::Guid& id) {
        // Each call is recorded in order, duplicates included. A later reset goes into its own
        // list and removes nothing here.
        Layer.SetSessions.push_back(id);
        return Common::Success;
    }
    Common::Error ResetClientSessionID(const Common::Guid& id) {
        Layer.ResetSessions.push_back(id);
        return Common::Success;
    }

    // 271
    Common::Error OpenDynamicView(const ReceivedViewSpec& spec, unsigned int& viewId,
                                  std::vector<UnitPtr>& snapshot) {
        Common::Error result = Report(spec.Spec, snapshot);
        // A view gets its id only when the report succeeded. The first good one is 100 and the
        // next 101, with no number lost to failures between them.
        if (result.IsSuccess()) {
            viewId = NextView++;
            Layer.OpenViews[viewId] = spec.Spec;
        }
        return result;
    }
    Common::Error OpenStaticView(const ReceivedViewSpec& spec, std::vector<UnitPtr>& snapshot) {
        // Nothing is recorded, so a static view has no id and needs no CloseView.
        return Report(spec.Spec, snapshot);
    }
    Common::Error AcquireUpdates(unsigned int viewId, std::vector<ViewUpdate>& updates) {
        if (!Layer.OpenViews.count(viewId))
            return PeerFailure(u"No such view.");
        // The layer has one queue for all views and subscriptions. Whichever call reads first
        // takes everything, and the next gets an empty list until more is queued.
        updates = std::exchange(Layer.QueuedUpdates, {});
        return Common::Success;
    }
    Common::Error CloseView(unsigned int viewId) {
        // Closing the same view twice fails the second time, because the first call erased it.
        if (Layer.OpenViews.erase(viewId) == 0)
            return PeerFailure(u"No such view.");
        return Common::Success;
    }
    Common::Error Subscribe(const ReceivedSubscriptionSpec&,
                            Dml::ViewManagement::Subscription& subscription) {
        // The number is handed out but not stored, so AddInterest takes whatever subscription the
        // request names.
        subscription.ID = NextSubscription++;
        return Common::Success;
    }
    Common::Error AddInterest(const ReceivedTopicSpec& spec, Dml::ViewManagement::Topic& topic) {
        // Pairs the caller's subscription with a new number, such as 200 with 300. The number is
        // used up even if the report then fails.
        topic.ID = {spec.Subscription, NextInterest++};
        return Report(spec.Interest.Spec, topic.Content);
    }
    Common::Error ReadSubscription(unsigned int, Dml::ViewManagement::SubscriptionContent& content) {
        // Drains the queue shared with AcquireUpdates, whatever subscriber is named.
        content.TopicUpdates = std::exchange(Layer.QueuedUpdates, {});
        return Common::Success;
    }
    Common::Error RemoveInterest(const Dml::ViewManagement::TopicID&) { return Common::Success; }
    Common::Error Unsubscribe(unsigned int) { return Common::Success; }

    // 274
    Common::Error RegisterObject(UnitPtr& object) {
        // The store call dereferences the unit, so a null one is refused first.
        if (!object)
            return PeerFailure(u"No object.");
        Common::Error result = Await(
            [&](Async::ActionHandler& handler) { return Store().Register(*object, handler); });
        // Must follow the store call, which reads the object through this same pointer. The echo
        // is set on failure as well.
        object = EchoUnit();
        return result;
    }
    Common::Error UpdateObject(UnitPtr& objectId, UnitPtr& patch) {
        if (!objectId || !patch)
            return PeerFailure(u"No key or no patch.");
        Common::Error result = Await([&](Async::ActionHandler& handler) {
            return Store().Update(*objectId, *patch, handler);
        });
        // Both arguments are replaced only after the store has used them.
        objectId = EchoUnit();
        patch = EchoUnit();
        return result;
    }
    Common::Error UnregisterObject(UnitPtr& objectId) {
        if (!objectId)
            return PeerFailure(u"No key.");
        Common::Error result = Await(
            [&](Async::ActionHandler& handler) { return Store().Unregister(*objectId, handler); });
        objectId = EchoUnit();
        return result;
    }

private:
    void Add(const Core::ComponentInfo& info, std::vector<RoutineMaker> methods) {
        // Entries are keyed by component id; adding an id again would replace its stub.
        Stubs[info.GetID()] = std::make_unique<PeerStub>(info, std::move(methods));
    }

    TestSupport::ObjectStoreStandIn& Store() { return *Layer.Objects; }

    template <typename Start>
    Common::Error Await(Start start) {
        // The store completes inside the call.
        ResultHandler handler;
        // The handler lives on this stack frame and its result is read right after the call. That
        // works because the constructor creates the store with Completion::InCall; with later
        // completion the handler would be gone.
        std::shared_ptr<Async::Job> job = start(handler);
        return handler.Result;
    }

    Common::Error Report(const Dml::ViewSpec& spec, std::vector<UnitPtr>& objects) {
        // A Source replaces the store completely for snapshots, while the object methods go on
        // changing the store.
        if (Layer.Source)
            return Layer.Source(spec, objects);
        auto reader = std::make_shared<CollectingReader>();
        Common::Error result = Await([&](Async::ActionHandler& handler) {
            return Store().Report(Core::EntryPoint(COMMON_LINE_TAG), spec, reader, handler);
        });
        // On failure the caller's list is left as it was.
        if (result.IsSuccess())
            objects = std::move(reader->Objects);
        return result;
    }

    ServiceLayer& Layer;
    // Add is the one place that fills this map and it stores PeerStub objects, which the cast in
    // ServeMethod relies on.
    std::map<uint32_t, std::unique_ptr<Core::ComponentStub>> Stubs;
    // The separate starting numbers keep the first hundred ids of each kind apart: views from 100,
    // subscriptions from 200, interests from 300.
    uint32_t NextView = 100;
    uint32_t NextSubscription = 200;
    uint32_t NextInterest = 300;
};

// The default schema lists the ids of the four components that Components serves. Components is
// given the layer while it is still being constructed and just keeps the reference.
ServiceLayer::ServiceLayer()
    : Schema{{221, 5, 1, 0}, {198, 4, 1, 0}, {271, 2, 1, 1}, {274, 1, 1, 1}},
      Objects(std::make_unique<TestSupport::ObjectStoreStandIn>(TestSupport::Completion::InCall)),
      Stubs(std::make_unique<Components>(*this)) {}

// Defined here, where Components is a complete type, as the owning pointer needs to delete it.
ServiceLayer::~ServiceLayer() = default;

Core::ComponentStub* ServiceLayer::FindStub(uint32_t componentId) {
    return Stubs->Find(componentId);
}

void ServiceLayer::ServeMethod(uint32_t componentId, uint32_t methodIndex, RoutineMaker maker) {
    // An unknown component is ignored without a sign to the caller, as is an index outside its
    // method table.
    if (Core::ComponentStub* stub = Stubs->Find(componentId))
        static_cast<PeerStub*>(stub)->Replace(methodIndex, std::move(maker));
}

void ServiceLayer::SetBeforeServe(std::function<void(const ReceivedRequest&)> hook) {
    std::lock_guard<std::mutex> held(HookLock);
    BeforeServe = std::move(hook);
}

void ServiceLayer::WaitBeforeServe(const std::vector<uint8_t>& requestMessage, int version) {
    std::function<void(const ReceivedRequest&)> hook;
    {
        std::lock_guard<std::mutex> held(HookLock);
        // Copied so that the hook runs without the lock; a hook that blocks for long does not hold
        // up SetBeforeServe.
        hook = BeforeServe;
    }
    if (!hook)
        return;
    ReceivedRequest request;
    std::string why;
    // The request is read into a local, so Last is untouched. A message that cannot be read skips
    // the hook.
    if (ReadRequest(requestMessage, version, request, why))
        hook(request);
}

Common::Error ServiceLayer::Report(const Dml::ViewSpec& spec,
                                   std::vector<Serialization::Generated::UnitPtr>& objects) {
    return Stubs->Snapshot(spec, objects);
}

std::optional<std::vector<uint8_t>> ServiceLayer::Serve(const std::vector<uint8_t>& requestMessage) {
    std::string why;
    // Cleared first, so nothing from the previous request remains when this one cannot be read.
    Last = ReceivedRequest();
    if (!ReadRequest(requestMessage, 2, Last, why))
        return std::nullopt;
    Core::ComponentStub* stub = Stubs->Find(Last.ComponentId);
    if (stub == nullptr)
        return std::nullopt;
    // The lower version wins: a component at version 1 asked with version 3 is served as 1.
    const uint64_t version =
        std::min<uint64_t>(stub->GetComponentInfo().GetVersion(), Last.Version);
    auto collector = std::make_shared<ReplyCollector>();
    std::unique_ptr<Core::Routine> routine;
    stub->GetRoutine(routine, Last.MethodIndex, Last.RequestXml.data(), Last.RequestXml.size(),
                     version, collector);
    if (!routine)
        return std::nullopt;
    routine->Run();
    // The reply is taken as soon as Run returns, so a method put in through ServeMethod must
    // complete within Run to be answered.
    if (!collector->Completed)
        return std::nullopt;
    // A method that fails still gets a reply, which carries its error; the empty results above
    // mean that no reply exists at all.
    return ReplyMessage(collector->Result, collector->Body);
}

}  // namespace LoopbackPeer
