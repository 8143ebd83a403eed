#pragma once
// Async::WorkDescription says what a job or operation is: a raise-site location and a text.
// A failure that happened on behalf of a job is wrapped with its description (code 0xF90004), so
// the text is what an administrator reads about which operation failed. Plain value; copies are
// independent and may live on any thread.
#include "common/error.h"
#include "common/string.h"

namespace Async {

struct WorkDescription {
    // The default description: "Undefined job", located at this constructor.
    WorkDescription();
    WorkDescription(const Common::LineTag& location, Common::String text);

    Common::LineTag Location;
    Common::String Text;
};

}  // namespace Async
