/*
 * Offers each enumerated record to the matcher and keeps the accepted one; a rejected record
 * changes nothing, and a second match throws before Found could be overwritten.
 */
#include "dml/dispatch/core_record.h"

#include "common/error.h"
#include "dml/api/errors.h"
#include "dml/dispatch/core_matcher.h"

namespace Dml {

CoreRecordFinder::CoreRecordFinder(std::shared_ptr<CoreMatcher> matcher)
    : Matcher(std::move(matcher)) {}

void CoreRecordFinder::OnCore(const std::shared_ptr<CoreRecord>& record) {
    if (!Matcher->Match(record))
        return;
    if (Found)
        throw Common::Error(ErrorCode::MoreThanOneMatch,
                            u"DML: Logic Error: More than one match found.", COMMON_LINE_TAG);
    Found = record;
}

}  // namespace Dml
