/*
 * Delivers progress reports and callbacks that arrive for a job to the handlers registered for it.
 * GetRoutine picks a routine by method index and ReadRequest fills its parameters from the XML
 * packet; Invoke then passes them to the target, where ProgressesImpl fans them out through
 * Notify. Registry, the items' Running counts and RunningNotifications are all guarded by Lock,
 * which is not held while a handler runs. Released is signalled at the end of each notification
 * and wakes both a waiting RemoveJobHandler and the destructor.
 */
#include "ipc/conversation/progress.h"

#include "async/thread_pool_service.h"
#include "common/assertion.h"
#include "common/trace.h"
#include "connectivity/parameters_map.h"
#include "serialize/xml_packet_deserializer.h"

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

namespace Core {

// The creation time in whole seconds is the initial Timestamp, which stays in place when a
// request's own Timestamp cannot be read.
Progress::Progress() : Timestamp(static_cast<uint64_t>(std::time(nullptr))) {}

ProgressesImpl::~ProgressesImpl() {
    // Handlers still registered belong to jobs that outlive the process's exit; only the
    // notifications running now are waited for, and no longer than the rest of the exit waits.
    std::unique_lock<std::mutex> held(Lock);
    // The wait gives up Lock while it sleeps, so a notification that is ending can take it to
    // lower the count; with no notification running it returns at once.
    Released.wait_for(held, std::chrono::milliseconds(Async::Detail::ExitDrainLimitMs),
                      [this] { return RunningNotifications == 0; });
    Registry.clear();
}

void ProgressesImpl::AddJobHandler(Common::Guid jobID, JobManagement::JobHandler* handler) {
    std::lock_guard<std::mutex> held(Lock);
    // Handlers are compared within one job's range only, so the same handler may be registered for
    // several jobs.
    auto [first, last] = Registry.equal_range(jobID);
    for (auto entry = first; entry != last; ++entry)
        if (entry->second->Handler == handler)
            return;
    auto item = std::make_shared<HandlerItem>();
    item->Handler = handler;
    // The hint is the end of the job's range, so the new item lands after the job's earlier ones,
    // which keeps them in the order added.
    Registry.emplace_hint(last, jobID, std::move(item));
}

// Removal takes the item out of Registry first, so no new notification can collect it, and then
// waits for those that already have. A pair that is not registered returns without waiting.
void ProgressesImpl::RemoveJobHandler(Common::Guid jobID, JobManagement::JobHandler* handler) {
    std::unique_lock<std::mutex> held(Lock);
    auto [first, last] = Registry.equal_range(jobID);
    for (auto entry = first; entry != last; ++entry) {
        if (entry->second->Handler != handler)
            continue;
        // This copy keeps the item alive past the erase, because the wait below still reads its
        // Running count.
        std::shared_ptr<HandlerItem> item = entry->second;
        Registry.erase(entry);
        // With two notifications holding the item, Running is 2 and the wait ends after both have
        // released it. That includes one that has collected the handler but not yet called it.
        Released.wait(held, [&item] { return item->Running == 0; });
        return;
    }
}

size_t ProgressesImpl::GetHandlerCount() {
    std::lock_guard<std::mutex> held(Lock);
    return Registry.size();
}

// Works in three steps: collect and mark the job's items under Lock, call the handlers without it,
// then unmark them under Lock. Calling without Lock lets a handler register others or ask for the
// count without deadlock; one added meanwhile gets only later notifications.
template <typename Call>
void ProgressesImpl::Notify(const Common::Guid& jobID, Call&& call) {
    std::vector<std::shared_ptr<HandlerItem>> items;
    {
        std::lock_guard<std::mutex> held(Lock);
        auto [first, last] = Registry.equal_range(jobID);
        for (auto entry = first; entry != last; ++entry) {
            // Marking under the same lock as the lookup leaves no gap in which a removal could see
            // the item unused while this notification is about to call it.
            ++entry->second->Running;
            items.push_back(entry->second);
        }
        // Counted even when the job has no handlers, since the release lowers it unconditionally.
        ++RunningNotifications;
    }
    // Releases the marks on every way out, a handler's foreign exception included.
    struct Release {
        ProgressesImpl& Owner;
        std::vector<std::shared_ptr<HandlerItem>>& Items;
        ~Release() {
            {
                std::lock_guard<std::mutex> held(Owner.Lock);
                for (auto& item : Items)
                    --item->Running;
                --Owner.RunningNotifications;
            }
            // Waiters on Released have different conditions, a single item's count or the total,
            // so all of them are woken to check their own.
            Owner.Released.notify_all();
        }
    } release{*this, items};
    for (auto& item : items) {
        // A Common::Error from one handler is traced and the next handler is still called; an
        // exception of another type ends the loop and goes to the caller.
        try {
            call(*item->Handler);
        } catch (const Common::Error& error) {
            Common::TraceError(4, error);
        }
    }
}

// Success says only that the report was handed round: it is also returned when the job has no
// handler or a handler threw a Common::Error.
Common::Error ProgressesImpl::SetProgress(const Common::Guid& jobID, const Progress& progress) {
    Notify(jobID, [&progress](JobManagement::JobHandler& handler) { handler.OnProgress(progress); });
    return Common::Success;
}

Common::Error ProgressesImpl::Callback(const Common::Guid& jobID,
                                       const CallbackArguments& arguments, CallbackArguments&) {
    Notify(jobID,
           [&arguments](JobManagement::JobHandler& handler) { handler.OnCallback(arguments); });
    return Common::Success;
}

namespace {

// Guards the first creation of ProcessProgresses, separately from the object's own Lock.
std::mutex ProgressesCreation;
std::shared_ptr<ProgressesImpl> ProcessProgresses;

class ProgressesComponentInfo final : public ComponentInfo {
public:
    uint32_t GetID() const override { return ProgressesComponentID; }
    uint32_t GetFlags() const override { return 1; }
    Common::Error GetMethodInfo(uint32_t index, MethodInfo& info) const override {
        // The accepted indexes must stay in step with those GetRoutine builds routines for.
        if (index != 1 && index != 2)
            return Common::Error(ErrorBadMethodIndex, COMMON_LINE_TAG);
        info = MethodInfo{0, 1};
        return Common::Success;
    }
    uint32_t GetVersion() const override { return 1; }
    uint32_t GetMinVersion() const override { return 1; }
    uint32_t GetFeatures() const override { return 0; }
};

// Reads one parameter; an error while reading it leaves its initial value.
template <typename Read>
void ReadDropping(Read&& read) {
    try {
        read();
    } catch (const Common::Error& error) {
        Common::TraceError(1, error);
    }
}

// Fills a local object and moves it out only once the whole element has been read, so a failure in
// a required field leaves out untouched rather than half filled.
void ReadProgress(Serialization::Deserializer& reader, Progress& out) {
    using Serialization::MetaInfo;
    reader.StartReadMetaInfo(MetaInfo("progress"));
    Progress read;
    reader.Read(MetaInfo("Total"), read.Total);
    reader.Read(MetaInfo("Current"), read.Current);
    reader.Read(MetaInfo("Message"), read.Message);
    std::vector<uint8_t> data;
    reader.Read(MetaInfo("ApplicationData"), data);
    read.ApplicationData.assign(data.begin(), data.end());
    // The one field whose failure is dropped here: the time set by the constructor then stands,
    // and the rest of the report is kept.
    ReadDropping([&] { reader.Read(MetaInfo("Timestamp"), read.Timestamp); });
    reader.FinishReadMetaInfo(MetaInfo("progress"));
    out = std::move(read);
}

// Common part of both routines. Target is held by reference, so it must outlive every routine made
// for it.
class ProgressRoutine : public Binding::Detail::RoutineBase {
public:
    ProgressRoutine(const char* method, uint64_t version,
                    const std::shared_ptr<CompletionHandler>& handler, Progresses& target)
        : RoutineBase(Binding::Detail::RoutineInfo{ProgressesComponentName, method, version},
                      handler),
          Target(target) {}

    // Enters the request element, reads the parameters (each failure dropped) and leaves it.
    void ReadRequest(const void* data, size_t size) {
        const auto& info = GetRoutineInfo();
        auto reader = Serialization::CreateXMLPacketDeserializer(
            data, size, static_cast<uint32_t>(info.Version));
        // For method "SetProgress" this gives "request_Progresses_SetProgress". Failing to enter
        // or leave that element is not dropped, unlike a failing parameter, and reaches the caller
        // of GetRoutine.
        const std::string name = "request_" + info.InterfaceName + "_" + info.MethodName;
        reader->StartReadMetaInfo(Serialization::MetaInfo(name.c_str()));
        ReadDropping([&] { reader->Read(Serialization::MetaInfo("jobID"), JobID); });
        ReadArguments(*reader);
        reader->FinishReadMetaInfo(Serialization::MetaInfo(name.c_str()));
    }

protected:
    virtual void ReadArguments(Serialization::Deserializer& reader) = 0;

    Progresses& Target;
    Common::Guid JobID{};
};

class SetProgressRoutine final : public ProgressRoutine {
public:
    using ProgressRoutine::ProgressRoutine;

protected:
    void ReadArguments(Serialization::Deserializer& reader) override {
        ReadDropping([&] { ReadProgress(reader, Value); });
    }
    Common::Error Invoke() override { return Target.SetProgress(JobID, Value); }
    void WriteResult(Serialization::Serializer&) override {}

private:
    Progress Value;
};

class CallbackRoutine final : public ProgressRoutine {
public:
    using ProgressRoutine::ProgressRoutine;

protected:
    void ReadArguments(Serialization::Deserializer& reader) override {
        // The two blocks are dropped separately, so an unreadable "arguments" does not keep
        // "result" from being tried.
        ReadDropping([&] { Detail::ReadMapBlock(reader, "arguments", Arguments); });
        ReadDropping([&] { Detail::ReadMapBlock(reader, "result", Result); });
    }
    Common::Error Invoke() override { return Target.Callback(JobID, Arguments, Result); }
    void WriteResult(Serialization::Serializer& serializer) override {
        // Result starts as the request's own "result" block, so a target that leaves it alone
        // sends the same entries back.
        Detail::WriteMapBlock(serializer, "result", Result);
        Arguments.clear();
        Result.clear();
    }

private:
    CallbackArguments Arguments;
    CallbackArguments Result;
};

}  // namespace

// The lock makes concurrent first callers get the same object, installed as job control once. The
// returned pointer is not an owning one.
ProgressesImpl* GetProgresses() {
    std::lock_guard<std::mutex> held(ProgressesCreation);
    if (!ProcessProgresses) {
        ProcessProgresses = std::make_shared<ProgressesImpl>();
        Binding::GetJobControlAccessor().SetJobControl(
            std::shared_ptr<Binding::JobControl>(ProcessProgresses, ProcessProgresses.get()));
    }
    return ProcessProgresses.get();
}

const ComponentInfo& GetProgressesComponentInfo() {
    static const ProgressesComponentInfo info;
    return info;
}

void ProgressesComponentStub::GetRoutine(std::unique_ptr<Routine>& routine, uint32_t methodIndex,
                                         const void* data, size_t size, uint64_t version,
                                         const std::shared_ptr<CompletionHandler>& handler) {
    std::unique_ptr<ProgressRoutine> made;
    if (methodIndex == 1)
        made = std::make_unique<SetProgressRoutine>("SetProgress", version, handler, Target);
    else if (methodIndex == 2)
        made = std::make_unique<CallbackRoutine>("Callback", version, handler, Target);
    else {
        // The index comes from the peer's request: an unknown one is its fault, refused with
        // the error, never an assertion.
        const std::string text =
            "The progress component has no method " + std::to_string(methodIndex) + ".";
        Common::ThrowError(
            Common::Error(ErrorUnknownComponentMethod, text.c_str(), COMMON_LINE_TAG));
    }
    // Reading happens after construction because ReadArguments is virtual and would not reach the
    // derived routine from the base constructor. The caller's routine is set only afterwards, so a
    // throw here leaves it as it was.
    made->ReadRequest(data, size);
    routine = std::move(made);
}

}  // namespace Core
