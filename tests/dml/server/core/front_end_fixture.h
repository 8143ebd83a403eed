/*
 * Test doubles whose effects are a call counter and a completion made before the call returns, so
 * a test can read its result without waiting. Tests wrap them in front ends and compare Calls with
 * the codes the callers saw, since a request the wrapper refuses leaves the counter alone. The
 * counters are atomic because one office may be called from several threads at once.
 */
#pragma once
// An inner post office and object registry for the front-end tests: each request is counted and
// completed at once with success; a subscribe hands out a subscription whose ReadNews does the
// same. They stand where the core's chain and editor stand.
#include "dml/server/core/disposable_front_ends.h"

#include "dml/server/gateway/data_gateway_fixture.h"

#include <atomic>

namespace ServerTest {

// The reader is ignored, so a read succeeds without delivering news. Reads are not counted either.
struct CountingSubscription final : Dml::Subscription {
    std::shared_ptr<Async::Job> ReadNews(Dml::SubscriptionReader&,
                                         Async::ActionHandler& handler) override {
        return Async::ReportCompletion(Common::Success, handler);
    }
};

struct CountingPostOffice final : Dml::PostOffice {
    std::atomic<int> Calls{0};
    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint&, const Dml::ViewSpec&,
                                          const std::shared_ptr<Dml::ReportReader>&,
                                          std::unique_ptr<Dml::Subscription>& subscription,
                                          Async::ActionHandler& handler) override {
        ++Calls;
        // Set before the handler is completed, so that a handler which looks at the subscription
        // finds it in place.
        subscription = std::make_unique<CountingSubscription>();
        return Async::ReportCompletion(Common::Success, handler);
    }
    std::shared_ptr<Async::Job> Report(const Core::EntryPoint&, const Dml::ViewSpec&,
                                       const std::shared_ptr<Dml::ReportReader>&,
                                       Async::ActionHandler& handler) override {
        ++Calls;
        return Async::ReportCompletion(Common::Success, handler);
    }
};

// The three kinds of write share one counter, so one of each adds 3.
struct CountingRegistry final : Dml::CopyingPorUnitObjectRegistry {
    std::atomic<int> Calls{0};
    std::shared_ptr<Async::Job> RegisterUnit(const Por::Unit&, Async::ActionHandler& h) override {
        ++Calls;
        return Async::ReportCompletion(Common::Success, h);
    }
    std::shared_ptr<Async::Job> UpdateUnit(const Por::ConstUnit&, const Por::Unit&,
                                           Async::ActionHandler& h) override {
        ++Calls;
        return Async::ReportCompletion(Common::Success, h);
    }
    std::shared_ptr<Async::Job> UnregisterUnit(const Por::ConstUnit&,
                                               Async::ActionHandler& h) override {
        ++Calls;
        return Async::ReportCompletion(Common::Success, h);
    }
};

// A pattern without options is enough to be accepted. Each call builds a new pattern, so a test
// that checks for the same pattern must keep one spec.
inline Dml::ViewSpec PatternSpec() {
    return Dml::ViewSpec{SharedUnit(PorTest::Comp("ID", PorTest::Nil())), nullptr};
}

}  // namespace ServerTest
