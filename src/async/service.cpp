#include "async/service.h"

namespace Async {

// No thread pool service is built into the program yet; every user takes its fallback path.
Service* GetService() { return nullptr; }

}  // namespace Async
