/*
 * Turns a Common::Error thrown by work into an error worded by an OperationDescription.
 * PerformSafely catches it and calls DescribeCurrentException, which rethrows it to get at the
 * object and asks the description through a SafeOperationDescription. That wrapper covers a second
 * throw, from the description itself. Exceptions of other types pass through all these layers.
 */
#include "async/operation_description.h"

#include "common/format.h"

namespace Async {
namespace {
constexpr uint64_t DebugTraceLevel = 1;

Common::Error FallbackError() { return Common::Error(Common::ErrorInfo::GetFallback()); }
}  // namespace

Common::Error SafeOperationDescription::DescribeException(const Common::Error& caught) const {
    try {
        return Inner.DescribeException(caught);
    } catch (const Common::Error&) {
        // The original error is still a usable answer; the one thrown while describing it is
        // dropped.
        return caught;
    }
}

Common::Error SafeOperationDescription::DescribeStdException(const std::exception& caught) const {
    try {
        return Inner.DescribeStdException(caught);
    } catch (const Common::Error&) {
        // The argument is no Common::Error that could be handed back, so the fallback record
        // stands in.
        return FallbackError();
    }
}

Common::Error SafeOperationDescription::DescribeUnknownException() const {
    try {
        return Inner.DescribeUnknownException();
    } catch (const Common::Error&) {
        return FallbackError();
    }
}

DebugTraceTextDescription::DebugTraceTextDescription(uint32_t code, const char16_t* exceptionText,
                                                     const char16_t* stdExceptionText,
                                                     const char16_t* unknownExceptionText,
                                                     Common::LineTag location)
    : Location(location),
      Code(code),
      ExceptionText(exceptionText),
      StdExceptionText(stdExceptionText),
      UnknownExceptionText(unknownExceptionText) {}

Common::String DebugTraceTextDescription::TextOf(const char16_t* text, const char* narrow) const {
    // The narrow members are initialised to null and stay so, which makes a null UTF-16 text end
    // as an empty string.
    if (text)
        return Common::LocalizeMessage(text);
    return narrow ? Common::FromUtf8(narrow) : Common::String();
}

Common::Error DebugTraceTextDescription::DescribeException(const Common::Error& caught) const {
    Common::Error error = Common::MakeTraceLevelError(
        Code, TextOf(ExceptionText, NarrowExceptionText), DebugTraceLevel, Location);
    // The cause is attached only to a newly made error, never to the fallback record.
    if (error.GetInfo() != Common::ErrorInfo::GetFallback())
        error.SetSubError(caught);
    return error;
}

Common::Error DebugTraceTextDescription::DescribeStdException(const std::exception& caught) const {
    // For example, the text "Failed: {0}" and a what() of "disk full" give "Failed: disk full".
    const Common::String text = Common::FormatPlaceholders(
        TextOf(StdExceptionText, NarrowStdExceptionText), Common::FromUtf8(caught.what()));
    return Common::MakeTraceLevelError(Code, text, DebugTraceLevel, Location);
}

Common::Error DebugTraceTextDescription::DescribeUnknownException() const {
    return Common::MakeTraceLevelError(Code, TextOf(UnknownExceptionText, NarrowUnknownExceptionText),
                                       DebugTraceLevel, Location);
}

Common::Error DescribeCurrentException(const OperationDescription& description) {
    try {
        // A bare throw needs an exception being handled; without one it calls std::terminate.
        throw;
    } catch (const Common::Error& caught) {
        return SafeOperationDescription(description).DescribeException(caught);
    }
}

Common::Error PerformSafely(const std::function<Common::Error()>& work,
                            const OperationDescription& description) {
    try {
        return work();
    } catch (const Common::Error&) {
        // Called within the handler, so the exception is still current for the rethrow.
        return DescribeCurrentException(description);
    }
}

Common::Error PerformSafely(const std::function<void()>& work,
                            const OperationDescription& description) {
    // Wraps the work so that both forms share one catch path. Capturing by reference is enough,
    // because the wrapper runs before this call returns.
    return PerformSafely(
        std::function<Common::Error()>([&work]() -> Common::Error {
            work();
            return Common::Success;
        }),
        description);
}

}  // namespace Async
