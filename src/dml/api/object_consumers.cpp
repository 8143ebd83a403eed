#include "dml/api/object_consumers.h"

namespace Dml {

void SingleObjectConsumer::OnObject(Por::Unit& object) {
    if (Object.IsValid())
        return;
    // A deep copy: the reader may reuse or change its unit after the call.
    Object = Por::Unit(static_cast<const Por::ConstUnit&>(object));
}

}  // namespace Dml
