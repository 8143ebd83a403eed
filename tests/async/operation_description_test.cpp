/*
 * Checks how exceptions thrown by a piece of work become error values. PerformSafely runs the work
 * and, when a Common::Error is thrown, has a description build the error that wraps it; other
 * exceptions leave it unchanged. The description can also word standard and unknown exceptions
 * when it is called directly. The last test uses a description that itself throws, to show which
 * error comes out then.
 */
#include "async/error.h"
#include "async/operation_description.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

constexpr uint32_t ThrownCode = 0x00AC0002;

const Async::DebugTraceTextDescription& WorkDescription() {
    static const Async::DebugTraceTextDescription description(
        Async::ErrorCode::WorkException, Async::ErrorText::WorkException,
        Async::ErrorText::WorkStdException, Async::ErrorText::WorkUnknownException, COMMON_LINE_TAG);
    return description;
}

uint64_t TraceLevelOf(const Common::Error& error) {
    // The operations are reached through the info and take that same info as an argument, so this
    // helper needs an error whose info is not null.
    return error.GetInfo()->Ops->GetNumberParameter(error.GetInfo(), "TraceLevel");
}

TEST(PerformSafely, ConvertsAThrownErrorThroughTheDescription) {
    const Common::Error thrown(ThrownCode, u"work failed", COMMON_LINE_TAG);
    // The lambda spells out its return type because its body has no return statement and would
    // otherwise be deduced as void.
    const Common::Error result = Async::PerformSafely(
        [&]() -> Common::Error { Common::ThrowError(thrown); }, WorkDescription());
    EXPECT_EQ(result.GetCode(), 0xF9000Bu);
    EXPECT_EQ(result.GetMessage(), u"ASYNC: Exception has occurred during work execution.");
    EXPECT_EQ(result.GetSubError().GetInfo(), thrown.GetInfo());
    EXPECT_EQ(TraceLevelOf(result), 1u);
    EXPECT_STREQ(result.GetInfo()->Ops->GetParameterList(result.GetInfo()), "TraceLevel,$module");
}

TEST(PerformSafely, ResultsAndOtherExceptionsPassThrough) {
    const Common::Error own(ThrownCode, u"own result", COMMON_LINE_TAG);
    EXPECT_EQ(Async::PerformSafely([&] { return own; }, WorkDescription()).GetInfo(), own.GetInfo());
    int calls = 0;
    // Work that returns nothing counts as successful once it has run.
    EXPECT_EQ(Async::PerformSafely([&] { ++calls; }, WorkDescription()), Common::Success);
    EXPECT_EQ(calls, 1);
    EXPECT_THROW(Async::PerformSafely([] { throw std::runtime_error("x"); }, WorkDescription()),
                 std::runtime_error);
    // Calling an empty std::function throws bad_function_call, which is no Common::Error and so
    // passes through like the runtime_error above.
    EXPECT_THROW(Async::PerformSafely(std::function<void()>(), WorkDescription()),
                 std::bad_function_call);
}

TEST(DebugTraceTextDescription, StandardAndUnknownExceptions) {
    const Common::Error fromStd = WorkDescription().DescribeStdException(std::runtime_error("boom"));
    EXPECT_EQ(fromStd.GetCode(), 0xF9000Bu);
    EXPECT_EQ(fromStd.GetMessage(), u"ASYNC: STD exception 'boom' has occurred during work execution.");
    // There is no Common::Error to attach as the cause here, so the exception's text goes into the
    // message instead.
    EXPECT_EQ(fromStd.GetSubError(), Common::Success);
    EXPECT_EQ(TraceLevelOf(fromStd), 1u);

    const Common::Error unknown = WorkDescription().DescribeUnknownException();
    EXPECT_EQ(unknown.GetMessage(), u"ASYNC: Unknown exception has occurred during work execution.");
    EXPECT_EQ(TraceLevelOf(unknown), 1u);
}

// A description that fails to word the error.
class BrokenDescription : public Async::OperationDescription {
public:
    Common::Error DescribeException(const Common::Error&) const override { Fail(); }
    Common::Error DescribeStdException(const std::exception&) const override { Fail(); }
    Common::Error DescribeUnknownException() const override { Fail(); }

private:
    [[noreturn]] static void Fail() {
        Common::ThrowError(Common::Error(0x00AC0003, u"cannot describe", COMMON_LINE_TAG));
    }
};

TEST(SafeOperationDescription, ABrokenDescriptionYieldsTheCaughtOrTheFallbackError) {
    const BrokenDescription broken;
    const Common::Error thrown(ThrownCode, u"work failed", COMMON_LINE_TAG);
    const Common::Error result = Async::PerformSafely(
        [&]() -> Common::Error { Common::ThrowError(thrown); }, broken);
    // When the wording fails, the error caught from the work wins over the one the description
    // threw.
    EXPECT_EQ(result.GetInfo(), thrown.GetInfo());

    const Async::SafeOperationDescription safe(broken);
    // Here no Common::Error was caught that could be returned, so the shared fallback info is
    // expected, compared by pointer.
    EXPECT_EQ(safe.DescribeStdException(std::runtime_error("x")).GetInfo(),
              Common::ErrorInfo::GetFallback());
    EXPECT_EQ(safe.DescribeUnknownException().GetCode(), 0xFFF2u);
}

}  // namespace
