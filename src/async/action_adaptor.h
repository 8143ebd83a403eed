#pragma once
// Adaptors that turn a bound callable into an Async::Action: Perform(handler) calls the callable
// with the handler and returns its job unchanged. ActionRefAdaptor only refers to a callable
// owned by its creator (built on the stack and performed at once); ActionAdaptor owns the
// callable and one data value that keeps objects alive for as long as the action lives, and is
// held in a std::shared_ptr<Async::Action>. Thread contract: as the callable's.
#include "async/job.h"

#include <memory>
#include <utility>

namespace Async {

template <typename Callable>
class ActionRefAdaptor : public Action {
public:
    explicit ActionRefAdaptor(Callable& callable) : Fn(callable) {}
    std::shared_ptr<Job> Perform(ActionHandler& handler) override { return Fn(handler); }

private:
    Callable& Fn;
};

namespace Detail {

// Up to four shared objects kept alive together; EmptyData fills the places not needed.
template <typename T1, typename T2 = EmptyData, typename T3 = EmptyData, typename T4 = EmptyData>
struct ConsolidatedData {
    T1 First;
    T2 Second{};
    T3 Third{};
    T4 Fourth{};
};

template <typename Callable, typename Data>
class BaseActionAdaptor : public Action {
public:
    BaseActionAdaptor(Callable callable, Data data)
        : Fn(std::move(callable)), Kept(std::move(data)) {}
    std::shared_ptr<Job> Perform(ActionHandler& handler) override { return Fn(handler); }

protected:
    Callable Fn;
    Data Kept;
};

template <typename Callable, typename Data = EmptyData>
class ActionAdaptor final : public BaseActionAdaptor<Callable, Data> {
public:
    explicit ActionAdaptor(Callable callable, Data data = Data())
        : BaseActionAdaptor<Callable, Data>(std::move(callable), std::move(data)) {}
};

}  // namespace Detail
}  // namespace Async
