#include "dml/api/safe_invoke.h"

#include "common/trace.h"
#include "dml/api/errors.h"

namespace Dml::Detail {

namespace {

// A null unit in a batch cannot be handed to a reader; it is reported like a failing callback
// so the rest of the batch still arrives.
const Por::View::Unit& RequireReplayedUnit(const std::shared_ptr<const Por::View::Unit>& unit) {
    if (!unit)
        Common::ThrowError(MakeNullPointerError(COMMON_LINE_TAG));
    return *unit;
}

}  // namespace

Common::Error GetBaseError() {
    return Common::MakeTraceLevelError(ErrorCode::Callback,
                                       Common::LocalizeMessage(u"Exception from callback."), 1,
                                       COMMON_LINE_TAG);
}

Common::Error MakeCallbackExceptionError(const Common::Error& thrown) {
    Common::Error error = GetBaseError();
    error.SetSubError(thrown);
    return error;
}

void LogCallbackException(const Common::Error& thrown) noexcept {
    try {
        Common::TraceError(1, MakeCallbackExceptionError(thrown));
    } catch (...) {
        // Tracing is best effort: the replay must go on whatever happens here.
    }
}

void DeliverObjectsSafely(const std::vector<std::shared_ptr<const Por::View::Unit>>& objects,
                          ReportReader& reader) {
    for (const auto& object : objects) {
        try {
            reader.OnSubject(RequireReplayedUnit(object));
        } catch (const Common::Error& thrown) {
            LogCallbackException(thrown);
        }
    }
}

void DeliverNotificationsSafely(const std::vector<ChangeNotification>& notifications,
                                SubscriptionReader& reader) {
    for (const ChangeNotification& notification : notifications) {
        try {
            switch (notification.Kind) {
            case 0: reader.OnSubjectCreated(RequireReplayedUnit(notification.First)); break;
            case 1:
                reader.OnSubjectChanged(RequireReplayedUnit(notification.First),
                                        RequireReplayedUnit(notification.Second));
                break;
            case 2: reader.OnSubjectDeleted(RequireReplayedUnit(notification.First)); break;
            default: break;
            }
        } catch (const Common::Error& thrown) {
            LogCallbackException(thrown);
        }
    }
}

}  // namespace Dml::Detail
