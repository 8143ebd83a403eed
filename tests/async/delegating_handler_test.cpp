// Delegating handlers: what each ready-made kind does to the result on its way to the target.
#include "async/delegating_handler.h"
#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

Common::Error MakeFailure() { return Common::Error(0x00F90042, u"failure", COMMON_LINE_TAG); }
// One constant serves several tests, so a handler that changed its record would affect the others
// too.
const Common::Error FailedResult = MakeFailure();

struct RecordingTarget : Async::ActionHandler {
    void Completed(const Common::Error& result) override {
        ++Calls;
        Last = result;
    }
    int Calls = 0;
    Common::Error Last;
};

struct Case {
    const char* Name;
    // Takes the target and the counter that the bound callable raises. The handler goes on using
    // both by reference, so they must outlive it.
    std::function<std::unique_ptr<Async::DelegatingActionHandler>(Async::ActionHandler&, int&)>
        Make;
    Common::Error Input;
    int ExpectedCalls;       // of the bound callable
    uint32_t ExpectedCode;  // passed on
};

TEST(DelegatingHandler, ReadyMadeKinds) {
    // The callable takes no argument and returns nothing, so it can only observe. It runs for the
    // failed input and is skipped for success, and the code passed on is the incoming one in both
    // rows.
    auto failure = [](Async::ActionHandler& target, int& calls) {
        auto fn = [&calls] { ++calls; };
        return std::unique_ptr<Async::DelegatingActionHandler>(
            new Async::Detail::CustomActionFailureHandler<decltype(fn)>(target, fn));
    };
    // The mirror image: the callable runs for success only, and a failure goes past it unchanged.
    auto success = [](Async::ActionHandler& target, int& calls) {
        auto fn = [&calls] { ++calls; };
        return std::unique_ptr<Async::DelegatingActionHandler>(
            new Async::Detail::CustomActionSuccessHandler<decltype(fn)>(target, fn));
    };
    auto suppress = [](Async::ActionHandler& target, int& calls) {
        // Here the callable runs for each input in the table and its return value replaces the
        // result: 0x00F90042 turns into success, while 7 is returned and arrives as 7.
        auto fn = [&calls](const Common::Error& result) -> Common::Error {
            ++calls;
            return result.GetCode() == 0x00F90042 ? Common::Success : result;
        };
        return std::unique_ptr<Async::DelegatingActionHandler>(
            new Async::Detail::ResultProcessingHandler<decltype(fn)>(target, fn));
    };
    const Case cases[] = {
        {"failure handler, success", failure, Common::Success, 0, 0},
        {"failure handler, failure", failure, FailedResult, 1, 0x00F90042},
        {"success handler, success", success, Common::Success, 1, 0},
        {"success handler, failure", success, FailedResult, 0, 0x00F90042},
        {"processing handler, failure", suppress, FailedResult, 1, 0},
        {"processing handler, other", suppress, Common::Error(7, COMMON_LINE_TAG), 1, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Declared before the handler, and so destroyed after it, because the handler refers to
        // the target and the counter.
        RecordingTarget target;
        int calls = 0;
        auto handler = c.Make(target, calls);
        handler->Completed(c.Input);
        EXPECT_EQ(calls, c.ExpectedCalls);
        // The target is told exactly once, whether or not the callable ran.
        EXPECT_EQ(target.Calls, 1);
        EXPECT_EQ(target.Last.GetCode(), c.ExpectedCode);
    }
}

TEST(DelegatingHandler, ThrownErrorIsPassedOnWithTheIncomingResultAsCause) {
    RecordingTarget target;
    auto fn = [](const Common::Error&) -> Common::Error {
        Common::ThrowError(Common::Error(0x00F90043, u"thrown", COMMON_LINE_TAG));
    };
    Async::Detail::ResultProcessingHandler<decltype(fn)> handler(target, fn);
    handler.Completed(FailedResult);
    ASSERT_EQ(target.Calls, 1);
    // The exception doesn't escape Completed: the thrown 0x00F90043 becomes the result and the
    // incoming 0x00F90042 its sub-error.
    EXPECT_EQ(target.Last.GetCode(), 0x00F90043u);
    EXPECT_EQ(target.Last.GetSubError().GetCode(), 0x00F90042u);
    // The shared record of the incoming failure is left as it was.
    EXPECT_EQ(FailedResult.GetSubError().GetCode(), 0u);
}

TEST(DelegatingHandler, WithoutTargetReportsAndDropsTheResult) {
    TestSupport::ExpectAssertions();
    Async::DelegatingActionHandler handler;
    handler.Completed(FailedResult);
    EXPECT_NE(TestSupport::AssertionLog().find("Invalid Delegating Action Handler state."),
              std::string::npos);
    RecordingTarget target;
    handler.SetHandler(&target);
    handler.Completed(FailedResult);
    // One call, not two: the result dropped earlier was not stored for delivery once a target was
    // set.
    EXPECT_EQ(target.Calls, 1);
}

}  // namespace
