#pragma once
// The remote-call job a caller holds for one request (JobManagement::Job) and the notifications
// it sends (JobManagement::JobHandler). The access point makes jobs; the job framework that runs
// them over a conversation implements them. Declarations only.
#include "common/error.h"
#include "common/guid.h"
#include "common/non_copyable.h"
#include "common/string.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Core {

// One progress report of a job. A new report has zeros, empty text and data, and the time of
// its making (whole seconds since 1970).
struct Progress {
    Progress();
    uint32_t Total = 0;
    uint32_t Current = 0;
    Common::String Message;
    std::vector<char> ApplicationData;
    uint64_t Timestamp = 0;
};

}  // namespace Core

namespace JobManagement {

class JobHandler : public Common::NonCopyable {
public:
    virtual ~JobHandler() = default;
    // For every run the job sends OnSucceeded or OnFailed, then OnFinished.
    virtual void OnSucceeded() = 0;
    virtual void OnFailed(const Common::Error& error) = 0;
    // A progress report of the job (sent by the progress component, not by the job).
    virtual void OnProgress(const Core::Progress& progress) = 0;
    // The request has gone out.
    virtual void OnStarted() = 0;
    virtual void OnFinished() = 0;
    // A callback of the job (sent by the progress component, not by the job).
    virtual void OnCallback(const std::map<std::string, Common::String>& arguments) = 0;
    // The peer accepted a cancel request.
    virtual void OnCanceled() = 0;
    // The cancel request failed.
    virtual void OnCancelFailed(const Common::Error& error) {}
};

class Job : public Common::NonCopyable {
public:
    virtual ~Job() = default;
    // Runs the call and waits for it; handler (null for none) hears of it as well.
    virtual Common::Error Run(JobHandler* handler) = 0;
    // Starts the call; a failure to start is returned, the outcome reaches the handler.
    virtual Common::Error RunAsync(JobHandler* handler) = 0;
    virtual Common::Error Cancel() = 0;
    virtual Common::Error CancelAsync() = 0;
    virtual Common::Guid GetID() = 0;
    // Forgets the handler of the current run.
    virtual void DetachHandler() = 0;
};

}  // namespace JobManagement
