#include "ipc/binding/calls/job_control.h"

namespace Binding {

// The progress component sets the control and every job copies it; both find the accessor here,
// beside its declaration, below either of them.
JobControlAccessor& GetJobControlAccessor() {
    static JobControlAccessor accessor;
    return accessor;
}

}  // namespace Binding
