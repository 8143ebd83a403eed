/*
 * Builds work descriptions from a given location and text, or from a localized placeholder.
 */
#include "async/work_description.h"

#include <utility>

namespace Async {

WorkDescription::WorkDescription()
    : Location(COMMON_LINE_TAG), Text(Common::LocalizeMessage(u"Undefined job")) {}

// Moving from the by-value parameter leaves the caller's own string intact.
WorkDescription::WorkDescription(const Common::LineTag& location, Common::String text)
    : Location(location), Text(std::move(text)) {}

}  // namespace Async
