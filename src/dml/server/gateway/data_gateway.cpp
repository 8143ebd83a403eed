/*
 * Coordinates access to one core's store through a single passage gate. A write takes the
 * exclusive passage, runs its store operation, and the commit handler queues the changes in the
 * dispatcher; outside detached mode the job then triggers delivery once the passage is free.
 * Setting up a view is a chain of steps under the view's own passage: activate and read the static
 * reader, activate the dynamic reader, hand it to the view, which releases the passage. Jobs refer
 * back to the manager's members, so the manager has to outlive the jobs it starts.
 */
#include "dml/server/gateway/data_gateway.h"

#include "async/delegating_handler.h"
#include "async/execution_flow.h"
#include "async/method_composition.h"
#include "common/logging.h"
#include "dml/api/options_accessors.h"
#include "dml/api/report_specification.h"
#include "por/utilities/unit_printer.h"

namespace Dml {
namespace DataGatewayImpl {

namespace {

constexpr const char* GatewayChannel = "dml_core";

class NullPreCommitActivator final : public PreCommitAction {
public:
    std::shared_ptr<Async::Job> Perform(Async::SyncObjectReader<Message>&, ObjectStoreTransaction&,
                                        Async::ActionHandler& handler) override {
        // Nothing is checked or added before a commit; the handler still has to be completed for
        // the commit to go on.
        return Async::ReportSuccess(handler);
    }
};

// Queues every committed change in the dispatcher.
class UpdatesPublisher final : public PostCommitAction {
public:
    explicit UpdatesPublisher(Async::ObjectConsumer<Message>& dispatcher)
        : Dispatcher(dispatcher) {}
    std::shared_ptr<Async::Job> Perform(Async::SyncObjectReader<Message>& messages,
                                        Async::ActionHandler& handler) override {
        // This only moves the changes into the dispatcher. Handing them to readers is left to the
        // dispatcher, which a write job prompts after it has released its passage.
        messages.Read(Dispatcher);
        return Async::ReportSuccess(handler);
    }

private:
    Async::ObjectConsumer<Message>& Dispatcher;
};

std::string SpecText(const ViewSpec& spec) {
    // A missing pattern hides the options too: the text is then just "Null pattern", whether or
    // not options are set.
    if (!spec.Pattern)
        return "Null pattern";
    return "Pattern: " + Common::ToUtf8(Por::Util::UnitToString(*spec.Pattern)) +
           "\nOptions: " +
           (spec.Options ? Common::ToUtf8(Por::Util::UnitToString(*spec.Options)) : "empty");
}

void LogReader(const char* stage, const CoreConfig& config, const Core::EntryPoint& entryPoint,
               const ViewSpec& spec) {
    // Checked first because printing the pattern and options in full is wasted work when the
    // channel is off.
    if (!Logging::IsEnabled(GatewayChannel, 1))
        return;
    Logging::Print(1, GatewayChannel,
                   "[DatasetManager::%s][%u-%u][%llu], stage: setting %s reader for view, id: "
                   "%llu, filename: %s, line: %u, spec: %s",
                   Logging::SourceLocation(__FILE__, __func__, __LINE__), stage,
                   config.DispatcherId, config.CoreId,
                   static_cast<unsigned long long>(entryPoint.ID),
                   stage[0] == 'S' ? "static" : "dynamic",
                   static_cast<unsigned long long>(entryPoint.ID), entryPoint.File.c_str(),
                   entryPoint.Line, SpecText(spec).c_str());
}

// A write: after the passage is released, delivers what the write queued ("immediately" mode),
// before the caller hears of its success.
template <typename Operation>
class ModificationJob final : public Async::Detail::GatewayJob<Operation> {
public:
    ModificationJob(Operation operation, MessageDispatcher& dispatcher)
        : Async::Detail::GatewayJob<Operation>(std::move(operation)), Dispatcher(dispatcher) {}

protected:
    // Delivery waits for this point so that receivers do not run while the write still holds the
    // exclusive passage. The dispatcher itself decides whether its mode calls for delivery now.
    void OnPassageReleased() override { Dispatcher.DispatchIfImmediate(); }

private:
    MessageDispatcher& Dispatcher;
};

Async::WorkDescription DescribeSettingViewJob() {
    return Async::WorkDescription(COMMON_LINE_TAG, u"DML data view content initialization job.");
}

// Takes the view's passage, reads the snapshot, registers the dynamic reader and hands it over.
// A step that fails releases the view's passage before the caller hears of it.
class SettingViewJob final : public Async::BaseMethodComposition<SettingViewJob> {
public:
    // The view specification is copied into the job's own report specification, because the steps
    // may run after the caller's argument is gone.
    SettingViewJob(Async::Gateway& gateway, const ViewSpec& viewSpec)
        : BaseMethodComposition(
              Async::Detail::MethodStep<SettingViewJob>(&SettingViewJob::Acquire,
                                                        &SettingViewJob::AfterAcquire),
              &DescribeSettingViewJob),
          Gateway(gateway), Specification(viewSpec) {}

    // Declared in destruction order: the view (and its passage) goes first.
    const ReportSpecification& GetSpecification() const { return Specification; }
    // Separate from the constructor because the static reader refers to this job's specification,
    // so the job must exist first. It has to be called before Start, whose first step already uses
    // the view.
    void Take(std::unique_ptr<ContentReader> staticReader,
              std::unique_ptr<ContentReader> dynamicReader, std::unique_ptr<DataView> view) {
        StaticReader = std::move(staticReader);
        DynamicReader = std::move(dynamicReader);
        View = std::move(view);
    }

    // The body runs before any member is destroyed, so the readers, including one already moved
    // into the view, go while the specification they may refer to is still alive.
    ~SettingViewJob() override {
        View.reset();
        DynamicReader.reset();
        StaticReader.reset();
    }

private:
    using Step = Async::Detail::MethodStep<SettingViewJob>;

    std::shared_ptr<Async::Job> Acquire(Async::ActionHandler& handler) {
        return View->AcquirePassage(Gateway, Guard(AcquireGuard, handler));
    }
    Step AfterAcquire() {
        // Activated only now that the passage is held, so the store's reader is created under the
        // same passage as the read that follows.
        StaticReader->Activate();
        return Step(&SettingViewJob::ReadStatic, &SettingViewJob::AfterStatic);
    }
    std::shared_ptr<Async::Job> ReadStatic(Async::ActionHandler& handler) {
        // The static reader moves into the view, and the job's own pointer is null from here on.
        return View->SetStaticReader(std::move(StaticReader), Guard(ReadGuard, handler));
    }
    Step AfterStatic() {
        // The queue is registered after the snapshot is read but while the passage is still held.
        // Registered after the release, it would miss a write that commits in the gap.
        DynamicReader->Activate();
        // A null continuation ends the composition, so the hand-over's completion is that of the
        // whole job.
        return Step(&SettingViewJob::HandOver, nullptr);
    }
    std::shared_ptr<Async::Job> HandOver(Async::ActionHandler& handler) {
        // This step gets no guard, since the views release the passage themselves during the
        // hand-over.
        return View->SetDynamicReader(std::move(DynamicReader), handler);
    }

    // A handler in front of the step's that releases the view's passage on failure. Each step
    // has its own: the next step starts inside the completion of the previous one's.
    Async::ActionHandler& Guard(std::unique_ptr<Async::DelegatingActionHandler>& slot,
                                Async::ActionHandler& step) {
        // Without this release a failed step would hold up writers until the job itself is
        // destroyed.
        auto release = [this] {
            if (View)
                View->ReleasePassage();
        };
        // Kept in a member slot because the step completes through this handler, possibly after
        // the function that started it has returned.
        slot = std::make_unique<Async::Detail::CustomActionFailureHandler<decltype(release)>>(
            step, release);
        return *slot;
    }

    Async::Gateway& Gateway;
    const ReportSpecification Specification;
    std::unique_ptr<ContentReader> StaticReader;
    std::unique_ptr<ContentReader> DynamicReader;
    std::unique_ptr<DataView> View;
    std::unique_ptr<Async::DelegatingActionHandler> AcquireGuard;
    std::unique_ptr<Async::DelegatingActionHandler> ReadGuard;
};

class DatasetManager final : public DataGateway {
public:
    // The members are built in declaration order and each leans on an earlier one: Dispatcher on
    // Config, Publisher on Dispatcher, Handler on PreCommit and Publisher, Store on Handler.
    // Reordering the declarations would hand out references to members not yet constructed.
    DatasetManager(PatternFactory& patterns, Por::Construction::UnitFactory& factory,
                   StorageProvider& provider, const CoreConfig& config)
        : Config(config), Dispatcher(Config), Publisher(Dispatcher),
          Handler(PreCommit, Publisher), Store(provider.CreateStorage(Handler)),
          Patterns(&patterns), Factory(&factory) {}

    // The store goes first, while the commit handler and dispatcher it publishes through still
    // exist.
    ~DatasetManager() override { Store.reset(); }

    std::shared_ptr<Async::Job> SetViewContent(std::unique_ptr<DataView> view,
                                               const ViewSpec& viewSpec,
                                               Async::ActionHandler& handler) override {
        // Made before the readers, because the static one keeps a reference to the specification
        // inside this job.
        auto job = std::make_shared<SettingViewJob>(Gate, viewSpec);
        const Core::EntryPoint& entryPoint = view->GetEntryPoint();
        auto staticReader = StaticReader(job->GetSpecification(), entryPoint);
        auto dynamicReader = DynamicReader(viewSpec, entryPoint);
        // The view is moved last: the entry point used for both readers is a reference obtained
        // from it.
        job->Take(std::move(staticReader), std::move(dynamicReader), std::move(view));
        job->Start(handler);
        return job;
    }

    std::shared_ptr<Async::Job> Register(const Por::Unit& object,
                                         Async::ActionHandler& handler) override {
        // The operation captures its arguments by copy, as it may have to wait for the passage and
        // run after this call has returned.
        return Write(
            [this, object](Async::ActionHandler& step) { return Store->RegisterUnit(object, step); },
            handler);
    }
    std::shared_ptr<Async::Job> Update(const Por::ConstUnit& key, const Por::Unit& update,
                                       Async::ActionHandler& handler) override {
        return Write(
            [this, key, update](Async::ActionHandler& step) {
                return Store->UpdateUnit(key, update, step);
            },
            handler);
    }
    std::shared_ptr<Async::Job> Unregister(const Por::ConstUnit& key,
                                           Async::ActionHandler& handler) override {
        return Write(
            [this, key](Async::ActionHandler& step) { return Store->UnregisterUnit(key, step); },
            handler);
    }

    void Shutdown() override { Dispatcher.Shutdown(); }

private:
    template <typename Operation>
    std::shared_ptr<Async::Job> Write(Operation operation, Async::ActionHandler& handler) {
        std::shared_ptr<Async::Detail::BaseGatewayJob> job;
        // In detached mode a plain job is enough: the changes are still queued by the commit, but
        // the write does not prompt their delivery.
        if (Dispatcher.GetMode() == MessageDispatcher::Detached)
            job = std::make_shared<Async::Detail::GatewayJob<Operation>>(std::move(operation));
        else
            job = std::make_shared<ModificationJob<Operation>>(std::move(operation), Dispatcher);
        // The exclusive passage keeps writes apart from each other and from views that are reading
        // their snapshot.
        job->Perform(&Gate, &Async::Gateway::GetExclusivePassage, handler);
        return job;
    }

    std::unique_ptr<ContentReader> StaticReader(const ReportSpecification& specification,
                                                const Core::EntryPoint& entryPoint) {
        LogReader("StaticReader", Config, entryPoint, specification.GetViewSpec());
        return CreateStaticContentReader(*Store, specification);
    }

    std::unique_ptr<ContentReader> DynamicReader(const ViewSpec& viewSpec,
                                                 const Core::EntryPoint& entryPoint) {
        std::unique_ptr<ObjectPattern> pattern = Patterns->Create(viewSpec.Pattern);
        std::shared_ptr<KeyAttentiveMask> mask;
        // The mask stays null when the options are missing or name none, and the dynamic reader is
        // then made without a masking layer.
        if (viewSpec.Options && Query::HasMask(*viewSpec.Options))
            mask = std::make_shared<KeyAttentiveMask>(Query::GetMask(*viewSpec.Options, *Factory),
                                                      Factory);
        LogReader("DynamicReader", Config, entryPoint, viewSpec);
        return CreateDynamicContentReader(Dispatcher, std::move(pattern), mask, entryPoint.ID);
    }

    Async::Gateway Gate;
    const CoreConfig Config;
    MessageDispatcher Dispatcher;
    NullPreCommitActivator PreCommit;
    UpdatesPublisher Publisher;
    CompositeCommitHandler Handler;
    std::unique_ptr<Storage> Store;
    PatternFactory* Patterns;
    Por::Construction::UnitFactory* Factory;
};

}  // namespace

std::unique_ptr<DataGateway> CreateDatasetManager(PatternFactory& patterns,
                                                  Por::Construction::UnitFactory& factory,
                                                  StorageProvider& provider,
                                                  const CoreConfig& config) {
    return std::make_unique<DatasetManager>(patterns, factory, provider, config);
}

}  // namespace DataGatewayImpl
}  // namespace Dml
