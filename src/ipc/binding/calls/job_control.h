#pragma once
// Binding::JobControl: where a running job registers the handler that hears the job's progress
// reports and callbacks (the progress component implements it), and the process-wide
// Binding::JobControlAccessor that holds the current one. The progress component installs
// itself when it is made; every job copies the accessor's control when it is constructed.
#include "common/guid.h"
#include "common/non_copyable.h"
#include "ipc/binding/calls/job.h"

#include <memory>
#include <mutex>

namespace Binding {

class JobControl : public Common::NonCopyable {
public:
    virtual ~JobControl() = default;
    virtual void RemoveJobHandler(Common::Guid jobID, JobManagement::JobHandler* handler) = 0;
    virtual void AddJobHandler(Common::Guid jobID, JobManagement::JobHandler* handler) = 0;
};

class JobControlAccessor : public Common::NonCopyable {
public:
    // Empty until the progress component sets it. Jobs made on other threads copy it while the
    // progress component is being made, so the copy and the replacement share a lock.
    std::shared_ptr<JobControl> GetJobControl() const {
        std::lock_guard<std::mutex> held(Lock);
        return Control;
    }
    void SetJobControl(const std::shared_ptr<JobControl>& control) {
        std::lock_guard<std::mutex> held(Lock);
        Control = control;
    }

private:
    mutable std::mutex Lock;
    std::shared_ptr<JobControl> Control;
};

// The process-wide accessor, made on first use.
JobControlAccessor& GetJobControlAccessor();

}  // namespace Binding
