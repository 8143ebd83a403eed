#pragma once
// The vocabulary of asynchronous work. An Async::Action is started with Perform and a completion
// handler and answers with a job: a shared handle through which the running operation is
// described, identified and cancelled. The handler's Completed is called exactly once per
// Perform, with Common::Success or a failure, either inside Perform (then Perform returns the
// empty job) or later from any thread. The caller owns the handler and keeps it alive until it
// has been completed. Jobs are held as std::shared_ptr<Async::Job>; Cancel may come from any
// thread and is a request: the completion still arrives, as a rule with 0xF90002.
#include "async/work_description.h"
#include "common/error.h"
#include "common/non_copyable.h"

#include <cstdint>
#include <memory>

namespace Async {

// Something that can say what it is doing and carries a process-wide serial number.
class DescriptiveEntity : public Common::NonCopyable {
public:
    virtual ~DescriptiveEntity() = default;
    virtual WorkDescription Describe() const = 0;
    virtual uint64_t GetID() const = 0;
};

class Job : public DescriptiveEntity {
public:
    virtual void Cancel() = 0;
};

// Receives the one result of a performed action.
class ActionHandler : public Common::NonCopyable {
public:
    virtual ~ActionHandler() = default;
    virtual void Completed(const Common::Error& result) = 0;
};

class Action : public Common::NonCopyable {
public:
    virtual ~Action() = default;
    virtual std::shared_ptr<Job> Perform(ActionHandler& handler) = 0;
};

namespace Detail {
// The next value of the one serial counter shared by jobs and descriptive entities: unique,
// rising within each thread (threads take them in blocks); the first object of the process
// gets 1.
uint64_t NextSerial();
}  // namespace Detail

// The base of every job class: a serial drawn once at construction and the default description
// "ASYNC: Unidentified job.".
class BaseJob : public Job {
public:
    BaseJob() : Serial(Detail::NextSerial()) {}
    WorkDescription Describe() const override;
    uint64_t GetID() const override { return Serial; }

private:
    const uint64_t Serial;
};

// A describable object that is not a job; draws its serial from the jobs' counter.
class DescriptiveEntityBase : public DescriptiveEntity {
public:
    DescriptiveEntityBase() : Serial(Detail::NextSerial()) {}
    uint64_t GetID() const override { return Serial; }

private:
    const uint64_t Serial;
};

// A descriptive entity with a fixed description given at construction.
class CommonDescriptiveEntity : public DescriptiveEntityBase {
public:
    explicit CommonDescriptiveEntity(WorkDescription description)
        : Description(std::move(description)) {}
    WorkDescription Describe() const override { return Description; }

private:
    const WorkDescription Description;
};

namespace Detail {
// Stands in where a job must be returned but nothing can be cancelled.
class NullJob : public BaseJob {
public:
    void Cancel() override {}
};
}  // namespace Detail

// Fills the data place of an action adaptor that keeps nothing alive.
struct EmptyData {};

// Completes the handler in the calling thread with a copy of the result (sharing its record) and
// returns the empty job. Whatever Completed throws passes through.
std::shared_ptr<Job> ReportCompletion(const Common::Error& result, ActionHandler& handler);
// ReportCompletion with Common::Success.
std::shared_ptr<Job> ReportSuccess(ActionHandler& handler);

}  // namespace Async
