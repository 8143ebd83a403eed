/*
 * Builds and throws the module's errors. The type-mismatch makers first trace the call stack
 * through LogStack and then return a plain Common::Error, which the caller may raise as it likes.
 * The throwers pass such an error to ThrowModuleError, which gives it the ModuleError type.
 */
#include "por/unit/module_error.h"

#include "common/assertion.h"
#include "common/format.h"

namespace Por {

void ThrowModuleError(const Common::Error& error) { throw ModuleError(error); }

namespace Detail {

// The tag comes from the caller, so the error carries the place that met the null and not this
// helper.
void ThrowNullUnit(Common::LineTag tag) {
    ThrowModuleError(Common::Error(ErrorCode::NullUnit,
                                   Common::LocalizeMessage(u"POR: Null units are forbidden."), tag));
}

void ThrowOutOfRange(Common::LineTag tag) {
    ThrowModuleError(
        Common::Error(ErrorCode::OutOfRange, Common::LocalizeMessage(u"POR: Out of range."), tag));
}

}  // namespace Detail

namespace Util::Detail {

void LogStack(const char* origin) {
    // Handed to Trace before the check below, whatever TraceAdmits answers.
    Por::Detail::Trace(2, Common::FormatPlaceholders(Common::String(u"Stack logging from '{0}'"),
                                                     Common::FromUtf8(origin)));
    // Capturing and symbolising the stack is costly; nobody would see the frames when no sink
    // listens at the information level.
    if (!Por::Detail::TraceAdmits(2))
        return;
    Common::DumpStackContext context;
    context.MaxFrames = 32;
    context.LineFunction = &LogStackFrame;
    Common::DumpStack(context);
}

// The last argument is not read: the index and the text are all a line needs.
bool LogStackFrame(uint32_t index, const char* frame, void*) {
    Por::Detail::Trace(2, Common::FormatPlaceholders(Common::String(u"Stack frame {0}: '{1}'"),
                                                     Common::FromUtf8(std::to_string(index)),
                                                     Common::FromUtf8(frame)));
    return true;
}

Common::Error MakeTypeMismatchError() {
    LogStack("Por::Util::Detail::MakeTypeMismatchError");
    return Common::Error(ErrorCode::TypeMismatch,
                         Common::LocalizeMessage(u"POR: Object internal structure mismatch."),
                         COMMON_LINE_TAG);
}

// With KindArray expected and KindComposite found, the message ends "Expected object type is
// 'array', actual object type is 'composite'." The fixed template is localized first and filled
// afterwards.
Common::Error MakeTypeMismatchError(uint32_t expected, uint32_t actual) {
    LogStack("Por::Util::Detail::MakeTypeMismatchError");
    Common::String message = Common::FormatPlaceholders(
        Common::String(Common::LocalizeMessage(
            u"POR: There is a mismatch in object internal structure. Expected object type is "
            u"'{0}', actual object type is '{1}'.")),
        GetValueTypeName(expected), GetValueTypeName(actual));
    return Common::Error(ErrorCode::TypeMismatch, message, COMMON_LINE_TAG);
}

Common::Error MakePropertyTypeMismatchError(const Title& name, uint32_t expected, uint32_t actual) {
    LogStack("Por::Util::Detail::MakePropertyTypeMismatchError");
    Common::String message = Common::FormatPlaceholders(
        Common::String(Common::LocalizeMessage(
            u"POR: There is a mismatch in object property '{0}'. Expected property type is "
            u"'{1}', actual property type is '{2}'.")),
        Common::FromUtf8(name.Text), GetValueTypeName(expected), GetValueTypeName(actual));
    // The line tag is that of this maker and so is the same for each caller; the stack traced
    // above is what tells callers apart.
    return Common::Error(ErrorCode::TypeMismatch, message, COMMON_LINE_TAG);
}

void ThrowStructureMismatch() { ThrowModuleError(MakeTypeMismatchError()); }

void ThrowTypeMismatch(uint32_t expected, uint32_t actual) {
    ThrowModuleError(MakeTypeMismatchError(expected, actual));
}

}  // namespace Util::Detail
}  // namespace Por
