#pragma once
// Replaying results received as a batch into client readers without letting one reader's failure
// stop the batch: a Common::Error thrown by a single callback is traced at level 1 (as the base
// error "Exception from callback." with the thrown error as its cause) and delivery goes on with
// the next item. Exceptions of other types pass through. Stateless; the lists are only read.
#include "dml/api/client_interfaces.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Dml {

// One change waiting to be replayed into a subscription reader. Kind 0 created (First: the new
// object), 1 changed (First before, Second after), 2 deleted (First: the object as it was);
// other kinds are skipped.
struct ChangeNotification {
    uint32_t Kind = 0;
    std::shared_ptr<const Por::View::Unit> First;
    std::shared_ptr<const Por::View::Unit> Second;
};

namespace Detail {

// Calls the view form of OnSubject for each unit in list order.
void DeliverObjectsSafely(const std::vector<std::shared_ptr<const Por::View::Unit>>& objects,
                          ReportReader& reader);
// Calls OnSubjectCreated, OnSubjectChanged or OnSubjectDeleted (view forms) per record in order.
void DeliverNotificationsSafely(const std::vector<ChangeNotification>& notifications,
                                SubscriptionReader& reader);

// 0x00FC0001 "Exception from callback." raised here.
Common::Error GetBaseError();
// The base error with the thrown error attached as its cause: what LogCallbackException traces.
Common::Error MakeCallbackExceptionError(const Common::Error& thrown);
// Traces MakeCallbackExceptionError(thrown) at level 1; never throws.
void LogCallbackException(const Common::Error& thrown) noexcept;

}  // namespace Detail
}  // namespace Dml
