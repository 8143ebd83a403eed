#include "dml/remote/remote_post_office.h"

#include "common/format.h"
#include "common/trace.h"
#include "dml/api/options_accessors.h"
#include "dml/api/safe_invoke.h"
#include "dml/remote/remote_command.h"
#include "dml/remote/view_manager.h"
#include "por/in_memory_unit.h"
#include "por/property_trait_utils.h"

#include <utility>
#include <vector>

namespace Dml::Client {

namespace {

using UnitPtr = std::shared_ptr<const Por::View::Unit>;

// A read of a view: the request is made over the prepared view spec, and the objects the reply left
// in the command go to the reader when the request succeeded.
class ReportCommandBase : public Detail::RemoteCommand {
public:
    ReportCommandBase(const std::shared_ptr<Binding::AccessPoint>& accessPoint,
                      Async::ActionHandler& handler, ViewSpec spec, ReportReader* reader)
        : RemoteCommand(accessPoint, handler), Spec(std::move(spec)), Reader(reader) {}

protected:
    virtual std::unique_ptr<Binding::Request> CreateViewRequest(const ViewSpec& spec) = 0;
    // The reply's objects; emptied by the delivery.
    virtual std::vector<UnitPtr>& GetObjects() = 0;

    void OnSuccess() override {
        std::vector<UnitPtr> objects = std::exchange(GetObjects(), {});
        DropEmptyObjects(objects);
        if (Reader != nullptr)
            Dml::Detail::DeliverObjectsSafely(objects, *Reader);
    }

private:
    std::unique_ptr<Binding::Request> CreateRequest() override { return CreateViewRequest(Spec); }

    // A reply item written as empty reads back as a null unit, which no reader can take.
    static void DropEmptyObjects(std::vector<UnitPtr>& objects) {
        size_t kept = 0;
        for (size_t i = 0; i < objects.size(); ++i) {
            if (objects[i]) {
                objects[kept++] = std::move(objects[i]);
                continue;
            }
            Common::TraceMessage(
                3, 0x00FC, 0,
                Common::FormatPlaceholders(
                    u"DML: Object {0} of the reply is empty; it was skipped.", std::to_string(i)));
        }
        objects.resize(kept);
    }

    const ViewSpec Spec;
    ReportReader* const Reader;
};

class OpenStaticViewCommand final : public ReportCommandBase {
public:
    using ReportCommandBase::ReportCommandBase;

private:
    std::unique_ptr<Binding::Request> CreateViewRequest(const ViewSpec& spec) override {
        return ViewManagement::CreateOpenStaticViewRequest(spec, Snapshot);
    }
    std::vector<UnitPtr>& GetObjects() override { return Snapshot; }

    std::vector<UnitPtr> Snapshot;
};

Common::Error SubscriptionsUnavailable() {
    return Common::Error(ErrorSubscriptionsUnavailable,
                         u"DML: Subscriptions to a running service are not available in this "
                         u"build.",
                         COMMON_LINE_TAG);
}

}  // namespace

RemotePostOffice::RemotePostOffice(const std::shared_ptr<Binding::AccessPoint>& accessPoint)
    : AccessPoint(accessPoint),
      Factory(std::make_unique<Por::Construction::InMemoryUnitFactory>()) {}

RemotePostOffice::~RemotePostOffice() = default;

std::shared_ptr<Async::Job> RemotePostOffice::Subscribe(const Core::EntryPoint&, const ViewSpec&,
                                                        const std::shared_ptr<ReportReader>&,
                                                        std::unique_ptr<Subscription>&,
                                                        Async::ActionHandler& handler) {
    return Async::ReportCompletion(SubscriptionsUnavailable(), handler);
}

std::shared_ptr<Async::Job> RemotePostOffice::Report(const Core::EntryPoint& entryPoint,
                                                     const ViewSpec& viewSpec,
                                                     const std::shared_ptr<ReportReader>& reader,
                                                     Async::ActionHandler& handler) {
    auto command = std::make_shared<OpenStaticViewCommand>(
        AccessPoint, handler, PrepareViewSpec(entryPoint, viewSpec), reader.get());
    command->Run();
    return command;
}

ViewSpec RemotePostOffice::PrepareViewSpec(const Core::EntryPoint& entryPoint,
                                           const ViewSpec& viewSpec) {
    Por::Construction::UnitPtr options =
        Por::Util::CopyCompositeOrCreate(viewSpec.Options, *Factory);
    if (!Query::HasLimitOptions(*options))
        Query::SetLimitOptions(*options, DefaultReportLimit, *Factory);
    // The service learns the caller's file and line; the call-site tag means nothing there.
    Core::EntryPoint place = entryPoint;
    place.ID = 0;
    Query::SetEntryPoint(*options, place, *Factory);
    ViewSpec prepared;
    prepared.Pattern = viewSpec.Pattern;
    prepared.Options = UnitPtr(std::move(options));
    return prepared;
}

ChanneledRemotePostOffice::ChanneledRemotePostOffice(
    const std::shared_ptr<Binding::AccessPoint>& accessPoint)
    : RemotePostOffice(accessPoint) {}

ChanneledRemotePostOffice::~ChanneledRemotePostOffice() = default;

std::shared_ptr<Async::Job> ChanneledRemotePostOffice::Subscribe(
    const Core::EntryPoint&, const ViewSpec&, const std::shared_ptr<ReportReader>&,
    std::unique_ptr<Subscription>&, Async::ActionHandler& handler) {
    return Async::ReportCompletion(SubscriptionsUnavailable(), handler);
}

}  // namespace Dml::Client
