#pragma once
// Exceptions thrown by work the framework runs for others (an action's Perform, a completion
// handler, a step, a pool task) must not escape into the framework: they become a Common::Error
// naming the operation. An OperationDescription words that error for the three kinds of
// exception; the safe calls run work and convert a thrown Common::Error through one. Only
// Common::Error is caught on these paths; other exceptions pass to the caller. Descriptions are
// immutable after construction and may be used from any thread.
#include "common/error.h"
#include "common/non_copyable.h"
#include "common/string.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

namespace Async {

class OperationDescription : public Common::NonCopyable {
public:
    virtual ~OperationDescription() = default;
    virtual Common::Error DescribeException(const Common::Error& caught) const = 0;
    virtual Common::Error DescribeStdException(const std::exception& caught) const = 0;
    virtual Common::Error DescribeUnknownException() const = 0;
};

// Forwards to an inner description and never lets a Common::Error escape: if the inner one
// throws, DescribeException answers the error it was given and the two others answer the
// fallback error record.
class SafeOperationDescription : public OperationDescription {
public:
    explicit SafeOperationDescription(const OperationDescription& inner) : Inner(inner) {}
    Common::Error DescribeException(const Common::Error& caught) const override;
    Common::Error DescribeStdException(const std::exception& caught) const override;
    Common::Error DescribeUnknownException() const override;

private:
    const OperationDescription& Inner;
};

// Fixed texts under one code; its errors answer the number parameter "TraceLevel" with 1
// (debug). The standard-exception text has one argument {0}, the exception's own text. The
// texts are constants, not owned; a null UTF-16 text falls back to the narrow one of its kind.
class DebugTraceTextDescription : public OperationDescription {
public:
    DebugTraceTextDescription(uint32_t code, const char16_t* exceptionText,
                              const char16_t* stdExceptionText,
                              const char16_t* unknownExceptionText, Common::LineTag location);
    // The error has the caught one as its cause.
    Common::Error DescribeException(const Common::Error& caught) const override;
    Common::Error DescribeStdException(const std::exception& caught) const override;
    Common::Error DescribeUnknownException() const override;

private:
    Common::String TextOf(const char16_t* text, const char* narrow) const;

    const Common::LineTag Location;
    const uint32_t Code;
    const char16_t* const ExceptionText;
    const char16_t* const StdExceptionText;
    const char16_t* const UnknownExceptionText;
    const char* const NarrowExceptionText = nullptr;
    const char* const NarrowStdExceptionText = nullptr;
    const char* const NarrowUnknownExceptionText = nullptr;
};

// Only inside a handler that caught a Common::Error: rethrows it and answers the description's
// DescribeException of it, through a SafeOperationDescription.
Common::Error DescribeCurrentException(const OperationDescription& description);

// Calls the work and answers its result; a Common::Error it throws becomes
// DescribeCurrentException of the description. Empty work throws std::bad_function_call.
Common::Error PerformSafely(const std::function<Common::Error()>& work,
                            const OperationDescription& description);
// The same for work without result, which gives Common::Success when it returns.
Common::Error PerformSafely(const std::function<void()>& work,
                            const OperationDescription& description);

// Picks the form above that matches what a callable returns.
template <typename Work,
          typename = std::enable_if_t<!std::is_same_v<std::decay_t<Work>, std::function<void()>> &&
                                      !std::is_same_v<std::decay_t<Work>,
                                                      std::function<Common::Error()>>>>
Common::Error PerformSafely(Work&& work, const OperationDescription& description) {
    if constexpr (std::is_void_v<std::invoke_result_t<Work&>>)
        return PerformSafely(std::function<void()>(std::forward<Work>(work)), description);
    else
        return PerformSafely(std::function<Common::Error()>(std::forward<Work>(work)), description);
}

}  // namespace Async
