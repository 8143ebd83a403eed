/*
 * Checks the errors of the async library and the test that recognises an interruption. Shared
 * errors are compared by code, text and address, while built ones must carry the line tag of their
 * caller. Chains of linked errors are then given to IsInterruption, which has to find an
 * interrupting code at any depth.
 */
#include "async/error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct SharedCase {
    const char* Name;
    // A function pointer rather than a stored error, so that the loop can call Get twice and
    // compare the addresses.
    const Common::Error& (*Get)();
    uint32_t Code;
    const char16_t* Text;
};

TEST(AsyncError, SharedErrors) {
    const SharedCase cases[] = {
        {"invalid result", &Async::InvalidResultError::Get, 0xF90001,
         u"ASYNC: The operation result is invalid."},
        {"canceled", &Async::CanceledError::Get, 0xF90002,
         u"ASYNC: The operation has been canceled."},
        {"step chain end", &Async::StepChainEndError::Get, 0xF90003, u""},
        {"service stopped", &Async::ServiceStoppedError::Get, 0xF9000A, u""},
    };
    for (const auto& c : cases) {
        const Common::Error& error = c.Get();
        EXPECT_EQ(error.GetCode(), c.Code) << c.Name;
        EXPECT_EQ(error.GetMessage(), c.Text) << c.Name;
        // The shared error is created inside Get, so its record names that function and not the
        // place that asked for the error.
        EXPECT_STREQ(error.GetInfo()->Function, "Get") << c.Name;
        EXPECT_EQ(&c.Get(), &error) << c.Name;  // one object for every caller
    }
}

TEST(AsyncError, Builders) {
    const Common::LineTag here = COMMON_LINE_TAG;
    const Common::Error canceled = Async::CanceledError::Make(here);
    EXPECT_EQ(canceled.GetCode(), 0xF90002u);
    EXPECT_EQ(canceled.GetMessage(), u"ASYNC: The operation has been canceled.");
    EXPECT_EQ(canceled.GetInfo()->Line, here.Line);
    // A built error has a record of its own; sharing the one from Get would lose the caller's
    // line.
    EXPECT_NE(canceled.GetInfo(), Async::CanceledError::Get().GetInfo());

    const Common::Error invalid = Async::InvalidResultError::Make(here);
    EXPECT_EQ(invalid.GetCode(), 0xF90001u);
    EXPECT_EQ(invalid.GetMessage(), u"ASYNC: The operation result is invalid.");

    // The work description supplies both parts of the error: its text becomes the message and its
    // line tag the origin.
    const Common::Error failed =
        Async::JobFailedError::Make(Async::WorkDescription(here, u"Reading objects"));
    EXPECT_EQ(failed.GetCode(), 0xF90004u);
    EXPECT_EQ(failed.GetMessage(), u"Reading objects");
    EXPECT_EQ(failed.GetInfo()->Tag, here.Tag);
    // Without a cause the sub-error compares equal to success, which is how the end of a cause
    // chain can be told.
    EXPECT_EQ(failed.GetSubError(), Common::Success);
}

TEST(AsyncError, TextsOfTheCodes) {
    // Which texts carry the "ASYNC: " prefix is part of what callers and logs rely on.
    const std::pair<const char16_t*, bool> texts[] = {
        {Async::ErrorText::InvalidResult, true},       {Async::ErrorText::AlreadyCanceling, true},
        {Async::ErrorText::Canceled, true},            {Async::ErrorText::AsynchronizerClosed, true},
        {Async::ErrorText::OperationException, true},  {Async::ErrorText::OperationStdException, true},
        {Async::ErrorText::OperationUnknownException, true},
        {Async::ErrorText::DetachedJobFailed, true},   {Async::ErrorText::WorkException, true},
        {Async::ErrorText::WorkStdException, true},    {Async::ErrorText::WorkUnknownException, true},
        {Async::ErrorText::CompletionException, true},
        {Async::ErrorText::CompletionStdException, true},
        {Async::ErrorText::CompletionUnknownException, true},
        {Async::ErrorText::ShutdownFailed, true},      {Async::ErrorText::Unhandled, true},
        {Async::ErrorText::NullHandler, false},        {Async::ErrorText::RegistryStopping, false},
    };
    // With position 0, rfind can match only at the very start, so this is a prefix test that
    // ignores the same text further on.
    for (const auto& [text, prefixed] : texts)
        EXPECT_EQ(std::u16string(text).rfind(u"ASYNC: ", 0) == 0, prefixed)
            << Common::ToUtf8(text);
    EXPECT_EQ(std::u16string(Async::ErrorText::NullHandler),
              u"Can't perform JobControl::SafeFinishRun with null handler.");
    EXPECT_EQ(std::u16string(Async::ErrorText::RegistryStopping),
              u"Job registry is being stopped at the moment.");
    EXPECT_EQ(std::u16string(Async::ErrorText::OperationStdException),
              u"ASYNC: STD exception '{1}' has occurred during operation '{0}'.");
}

// Links the codes so that the first is the outermost error: {A, B, C} gives A caused by B caused
// by C. An empty list gives a default-constructed error.
Common::Error Chain(std::initializer_list<uint32_t> codes) {
    Common::Error head;
    // Built from the innermost cause outwards.
    std::vector<uint32_t> order(codes);
    // For {0xF90004, 0x00AC0001, 0xF90017} this makes 0xF90017 first, then 0x00AC0001 with that as
    // its cause, then 0xF90004 around both. Each link is complete before it becomes a cause.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        Common::Error next(*it, u"link", COMMON_LINE_TAG);
        // The innermost code comes first and has no cause to attach.
        if (head != Common::Success)
            next.SetSubError(head);
        head = next;
    }
    return head;
}

TEST(AsyncError, InterruptionWalksTheCauseChain) {
    // The outer code alone doesn't decide: 0xF90004 counts as an interruption when 0xF90002 is its
    // cause, or when 0xF90017 lies two levels down. 0xF90015 over 0x00AC0001 does not, as neither
    // link is an interrupting code, and the empty chain is no interruption either.
    const struct {
        std::initializer_list<uint32_t> Codes;
        bool Interruption;
    } cases[] = {
        {{}, false},
        {{0xF90002}, true},
        {{0xF9000A}, true},
        {{0xF90017}, true},
        {{0xF90004, 0xF90002}, true},
        {{0xF90004, 0x00AC0001, 0xF90017}, true},
        {{0xF90015, 0x00AC0001}, false},
        {{0xF90001}, false},
        {{0xF90003}, false},
    };
    for (const auto& c : cases) {
        const Common::Error error = Chain(c.Codes);
        EXPECT_EQ(Async::IsInterruption(error), c.Interruption)
            << "chain of " << c.Codes.size() << " starting " << std::hex << error.GetCode();
    }
}

}  // namespace
