/*
 * Checks the service that creates stack records for asynchronous work and tracks the current one.
 * With tracing off it hands out a null stack that answers with fixed texts; with tracing on, a new
 * stack takes the current one as its parent. EnterStack and LeaveStack must be paired, and a call
 * out of turn is reported as an assertion. Stacks made during a delivery are left out of the
 * parent links.
 */
#include "async/stack_service.h"

#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StackService, TracingOffHandsOutTheNullStack) {
    Async::Detail::StackService service;
    auto stack = service.CreateStack();
    EXPECT_EQ(stack->GetTrace(), "Stack unwinding is not supported.");
    EXPECT_EQ(stack->GetFrame(3), "not supported");
    EXPECT_EQ(stack->GetFrameCount(), 0u);
    EXPECT_EQ(stack->GetShared(), stack);
    service.EnterStack(stack.get());
    // Being inside a stack and having a pointer to it are separate: the null stack counts as
    // entered but yields no pointer.
    EXPECT_TRUE(service.HasCurrentStack());
    EXPECT_EQ(service.GetCurrentStack(), nullptr);
    service.LeaveStack();
    EXPECT_FALSE(service.HasCurrentStack());
}

TEST(StackService, UnbalancedEnterAndLeaveReport) {
    TestSupport::ExpectAssertions();
    Async::Detail::StackService service;
    auto first = service.CreateStack();
    auto second = service.CreateStack();
    service.LeaveStack();
    EXPECT_NE(TestSupport::AssertionLog().find("ParentStack.Get() != 0"), std::string::npos);
    service.EnterStack(first.get());
    // Entering does not nest: first has not been left yet, so this call reports.
    service.EnterStack(second.get());
    EXPECT_NE(TestSupport::AssertionLog().find("ParentStack.Get() == 0"), std::string::npos);
    service.LeaveStack();
}

TEST(StackService, RecordingStacksLinkToTheSubmittersStack) {
    Async::Detail::StackService service(true);
    auto outer = service.CreateStack();
    EXPECT_EQ(outer->GetParent(), nullptr);
    EXPECT_EQ(outer->GetFrame(outer->GetFrameCount()), "frame out of range");
    service.EnterStack(outer.get());
    auto inner = service.CreateStack();
    service.LeaveStack();
    EXPECT_EQ(inner->GetParent(), outer);
    EXPECT_EQ(inner->GetTrace(), "<-- Async action thread detach here -->\n");

    // Stacks made during deliveries are passed over and counted.
    service.BeginDelivery();
    auto delivery = service.CreateStack();
    service.EnterStack(delivery.get());
    auto nested = service.CreateStack();
    service.LeaveStack();
    service.EndDelivery();
    EXPECT_TRUE(nested->IsDelivery());
    // The stack it was made under is a delivery without a parent, so passing over it leaves
    // nothing to link to; the (1) in the trace counts that one.
    EXPECT_EQ(nested->GetParent(), nullptr);
    EXPECT_EQ(nested->GetTrace(), "<-- Async (1) completion delivery skipped -->\n");
}

}  // namespace
