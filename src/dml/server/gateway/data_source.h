#pragma once
// Where a core's views read their snapshot: a data source makes one reader per request over the
// core's store. The caller keeps the report specification alive for the reader's whole life. A
// reader's Read hands every object the report selects to the consumer as a creation, in the
// calling thread, and completes its handler before it returns.
#include "async/object_queue.h"
#include "common/non_copyable.h"
#include "dml/api/report_specification.h"
#include "dml/api/view_spec.h"

#include <memory>

namespace Dml {

class DataSource : public Common::NonCopyable {
public:
    virtual ~DataSource() = default;
    virtual std::unique_ptr<Async::ObjectReader<Message>> CreateReader(
        const ReportSpecification& specification) = 0;
};

}  // namespace Dml
