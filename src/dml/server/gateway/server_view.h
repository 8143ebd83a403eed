#pragma once
// The subscription a core hands to its client: every ReadNews delivers the news collected since
// the previous read to the client's reader, or waits for the next one. It is also a disposable of
// the core: disposing it ends a waiting read with 0xF90002 and refuses every later read with
// 0xFC0017. The subscriber owns the view alone; ReadNews, Dispose and destruction may come from
// different threads.
#include "async/object_queue.h"
#include "dml/api/client_interfaces.h"
#include "dml/server/core/disposable.h"
#include "dml/server/gateway/presentation_endpoint.h"

#include <memory>

namespace Dml {

// 0xFC0017 "DML: Cannot access a disposed object.": a read after the view was disposed.
inline constexpr uint32_t DisposedObjectAccess = 0x00FC0017;

namespace Detail {

// Takes over the reader, registers with the manager (which must outlive the view or dispose it
// first) and copies the context.
std::unique_ptr<Subscription> CreateServerView(std::unique_ptr<Async::ObjectReader<Message>> reader,
                                               DisposeManager& manager,
                                               const EndpointContext& context);

}  // namespace Detail
}  // namespace Dml
