#pragma once
// The progress component: remote component 186 "Progresses", which a service calls back during
// a job with "SetProgress" (1) and "Callback" (2) for the job's id. Core::ProgressesImpl, one
// per process, keeps per job id the handlers that running jobs registered (it is the process's
// Binding::JobControl) and hands each report to them; Core::ProgressesComponentStub builds the
// routines of the two methods for the client request dispatcher.
//
// A removal waits until the notifications running in the handler have ended (each item counts
// them), so after RemoveJobHandler returns the handler is neither called nor running; a handler
// must not remove itself from inside its own notification. The process-wide object's
// destructor, which runs at exit, waits for running notifications only, and for at most
// Async::Detail::ExitDrainLimitMs; handlers still registered are dropped.
#include "common/error.h"
#include "common/guid.h"
#include "ipc/binding/calls/job_control.h"
#include "ipc/binding/calls/routine.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Core {

inline constexpr uint32_t ProgressesComponentID = 186;
inline constexpr const char* ProgressesComponentName = "Progresses";
inline constexpr uint32_t ErrorUnknownComponentMethod = 0x00AD000B;

using CallbackArguments = std::map<std::string, Common::String>;

class Progresses : public Common::NonCopyable {
public:
    virtual ~Progresses() = default;
    virtual Common::Error SetProgress(const Common::Guid& jobID, const Progress& progress) = 0;
    // result is left as it was.
    virtual Common::Error Callback(const Common::Guid& jobID, const CallbackArguments& arguments,
                                   CallbackArguments& result) = 0;
};

class ProgressesImpl final : public Progresses, public Binding::JobControl {
public:
    ProgressesImpl() = default;
    ~ProgressesImpl() override;

    Common::Error SetProgress(const Common::Guid& jobID, const Progress& progress) override;
    Common::Error Callback(const Common::Guid& jobID, const CallbackArguments& arguments,
                           CallbackArguments& result) override;
    // A pair already registered is kept once; handlers of one job are told in the order added.
    void AddJobHandler(Common::Guid jobID, JobManagement::JobHandler* handler) override;
    void RemoveJobHandler(Common::Guid jobID, JobManagement::JobHandler* handler) override;

    size_t GetHandlerCount();

private:
    struct HandlerItem {
        JobManagement::JobHandler* Handler = nullptr;
        uint64_t Running = 0;  // notifications that collected this item and have not ended
    };
    template <typename Call>
    void Notify(const Common::Guid& jobID, Call&& call);

    std::mutex Lock;
    std::condition_variable Released;
    std::multimap<Common::Guid, std::shared_ptr<HandlerItem>> Registry;
    uint64_t RunningNotifications = 0;
};

// The process-wide object, made on first use; making it installs it as the job control.
ProgressesImpl* GetProgresses();

// The description of component 186: flags 1, version 1, lowest version 1, no features; methods
// 1 and 2 answer {0, 1}, other indexes ErrorBadMethodIndex.
const ComponentInfo& GetProgressesComponentInfo();

class ProgressesComponentStub final : public ComponentStub {
public:
    explicit ProgressesComponentStub(Progresses& target) : Target(target) {}
    const ComponentInfo& GetComponentInfo() override { return GetProgressesComponentInfo(); }
    // A method index other than 1 and 2 (the peer's word) throws
    // ErrorUnknownComponentMethod. A parameter that cannot be read keeps its initial value.
    void GetRoutine(std::unique_ptr<Routine>& routine, uint32_t methodIndex, const void* data,
                    size_t size, uint64_t version,
                    const std::shared_ptr<CompletionHandler>& handler) override;

private:
    Progresses& Target;
};

}  // namespace Core
