#include "async/error.h"

#include <atomic>

namespace Async {
namespace {

// One process-wide error per descriptor, built on first use and published by compare-and-swap,
// so every caller gets the same record without a lock. Never freed: work still running while the
// process exits (given up on by the exit drain) may still read it after the static destructors.
struct SharedErrorDescriptor {
    uint32_t Code;
    const char16_t* Text;  // null: the error has no message
    std::atomic<Common::Error*> Cached;
};

SharedErrorDescriptor g_invalidResult{ErrorCode::InvalidResult, ErrorText::InvalidResult, {nullptr}};
SharedErrorDescriptor g_canceled{ErrorCode::Canceled, ErrorText::Canceled, {nullptr}};
SharedErrorDescriptor g_stepChainEnd{ErrorCode::StepChainEnd, nullptr, {nullptr}};
SharedErrorDescriptor g_serviceStopped{ErrorCode::ServiceStopped, nullptr, {nullptr}};

const Common::Error& GetShared(SharedErrorDescriptor& descriptor, const Common::LineTag& tag) {
    if (Common::Error* cached = descriptor.Cached.load(std::memory_order_acquire))
        return *cached;
    auto* made = descriptor.Text
                     ? new Common::Error(descriptor.Code, Common::LocalizeMessage(descriptor.Text), tag)
                     : new Common::Error(descriptor.Code, tag);
    Common::Error* expected = nullptr;
    if (descriptor.Cached.compare_exchange_strong(expected, made, std::memory_order_acq_rel,
                                                  std::memory_order_acquire))
        return *made;
    delete made;
    return *expected;
}

}  // namespace

const Common::Error& InvalidResultError::Get() { return GetShared(g_invalidResult, COMMON_LINE_TAG); }

Common::Error InvalidResultError::Make(Common::LineTag location) {
    return Common::Error(ErrorCode::InvalidResult, Common::LocalizeMessage(ErrorText::InvalidResult),
                         location);
}

const Common::Error& CanceledError::Get() { return GetShared(g_canceled, COMMON_LINE_TAG); }

Common::Error CanceledError::Make(Common::LineTag location) {
    return Common::Error(ErrorCode::Canceled, Common::LocalizeMessage(ErrorText::Canceled), location);
}

const Common::Error& StepChainEndError::Get() { return GetShared(g_stepChainEnd, COMMON_LINE_TAG); }

const Common::Error& ServiceStoppedError::Get() {
    return GetShared(g_serviceStopped, COMMON_LINE_TAG);
}

Common::Error JobFailedError::Make(const WorkDescription& description) {
    return Common::Error(ErrorCode::JobFailed, description.Text, description.Location);
}

bool ChainHasCode(const Common::Error& error, uint32_t code) {
    for (const Common::ErrorInfo* record = error.GetInfo(); record; record = record->SubError)
        if (record->Code == code)
            return true;
    return false;
}

bool IsInterruption(const Common::Error& error) {
    for (const Common::ErrorInfo* record = error.GetInfo(); record; record = record->SubError)
        if (record->Code == ErrorCode::Canceled || record->Code == ErrorCode::ServiceStopped ||
            record->Code == ErrorCode::RegistryStopping)
            return true;
    return false;
}

}  // namespace Async
