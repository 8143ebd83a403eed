#include "db/data_connection.h"

#include "db/data_errors.h"

namespace Data {

void Connection::ExecuteScript(const std::string& script) {
    ThrowError(ErrorNotImplemented, u"Data::Connection::ExecuteScript is not implemented",
               TraceFailure, COMMON_LINE_TAG);
}

}  // namespace Data
