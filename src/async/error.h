#pragma once
// The job framework's own error codes (module 0x00F9), the process-wide shared errors some of
// them are taken from, and the test that tells an interruption (cancellation, stopped service,
// stopping registry) from a real failure. The DML layers compare results with these codes, above
// all with the canceled code. The shared errors are built once on first use, lock-free, and live
// until process exit; all accessors and builders may be called from any thread.
#include "async/work_description.h"
#include "common/error.h"

#include <cstdint>

namespace Async {

namespace ErrorCode {
inline constexpr uint32_t InvalidResult = 0xF90001;
inline constexpr uint32_t Canceled = 0xF90002;
// A step that completes with it ends its step chain; the chain's client receives success.
inline constexpr uint32_t StepChainEnd = 0xF90003;
// Wraps a failure with the description of the job it happened in; the failure is the cause.
inline constexpr uint32_t JobFailed = 0xF90004;
inline constexpr uint32_t AsynchronizerClosed = 0xF90005;
inline constexpr uint32_t OperationException = 0xF90006;
inline constexpr uint32_t OperationStdException = 0xF90007;
inline constexpr uint32_t OperationUnknownException = 0xF90008;
inline constexpr uint32_t DetachedJobFailed = 0xF90009;
inline constexpr uint32_t ServiceStopped = 0xF9000A;
inline constexpr uint32_t WorkException = 0xF9000B;
inline constexpr uint32_t CompletionException = 0xF90011;
inline constexpr uint32_t ShutdownFailed = 0xF90014;
inline constexpr uint32_t Unhandled = 0xF90015;
inline constexpr uint32_t RegistryStopping = 0xF90017;
}  // namespace ErrorCode

// The message texts of the codes above ({N} as in Common::FormatPlaceholders). Two of them have
// no "ASYNC: " prefix; 0xF90003 and 0xF9000A have no text at all.
namespace ErrorText {
inline constexpr const char16_t* InvalidResult = u"ASYNC: The operation result is invalid.";
inline constexpr const char16_t* AlreadyCanceling =
    u"ASYNC: The operation is already being canceled at the moment.";
inline constexpr const char16_t* Canceled = u"ASYNC: The operation has been canceled.";
inline constexpr const char16_t* AsynchronizerClosed =
    u"ASYNC: Asynchronizer cannot accept more actions because step \"Read\" has completed.";
inline constexpr const char16_t* OperationException =
    u"ASYNC: Exception has occurred during operation '{0}'.";
inline constexpr const char16_t* OperationStdException =
    u"ASYNC: STD exception '{1}' has occurred during operation '{0}'.";
inline constexpr const char16_t* OperationUnknownException =
    u"ASYNC: Unknown exception has occurred during operation '{0}'.";
inline constexpr const char16_t* DetachedJobFailed = u"ASYNC: A detached job has failed.";
inline constexpr const char16_t* WorkException =
    u"ASYNC: Exception has occurred during work execution.";
inline constexpr const char16_t* WorkStdException =
    u"ASYNC: STD exception '{0}' has occurred during work execution.";
inline constexpr const char16_t* WorkUnknownException =
    u"ASYNC: Unknown exception has occurred during work execution.";
inline constexpr const char16_t* CompletionException =
    u"ASYNC: Exception has occurred while handling operation completion.";
inline constexpr const char16_t* CompletionStdException =
    u"ASYNC: STD exception '{0}' has occurred while handling operation completion.";
inline constexpr const char16_t* CompletionUnknownException =
    u"ASYNC: Unknown exception has occurred while handling operation completion.";
inline constexpr const char16_t* ShutdownFailed =
    u"ASYNC: Execution entity '{0}' shutting down failed.";
inline constexpr const char16_t* NullHandler =
    u"Can't perform JobControl::SafeFinishRun with null handler.";
inline constexpr const char16_t* Unhandled = u"ASYNC: Unhandled error.";
inline constexpr const char16_t* RegistryStopping = u"Job registry is being stopped at the moment.";
}  // namespace ErrorText

// 0xF90001, the result a job control holds while no completion is pending.
struct InvalidResultError {
    static const Common::Error& Get();
    static Common::Error Make(Common::LineTag location);
};

// 0xF90002, the completion of every cancelled operation.
struct CanceledError {
    static const Common::Error& Get();
    static Common::Error Make(Common::LineTag location);
};

// 0xF90003 without text.
struct StepChainEndError {
    static const Common::Error& Get();
};

// 0xF9000A without text: the timeout service has been stopped.
struct ServiceStoppedError {
    static const Common::Error& Get();
};

// 0xF90004 with the description's text and location; the caller chains the wrapped failure as
// its cause.
struct JobFailedError {
    static Common::Error Make(const WorkDescription& description);
};

// True when the error or any error of its cause chain has the code 0xF90002, 0xF9000A or
// 0xF90017. Reporters of unexpected results stay silent for these.
bool IsInterruption(const Common::Error& error);

// True when the error or any error of its cause chain has the code.
bool ChainHasCode(const Common::Error& error, uint32_t code);

}  // namespace Async
