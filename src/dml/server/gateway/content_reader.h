#pragma once
// The two contents of a view. A static reader yields what the core's store holds now for the
// request's report specification, as creations; a dynamic reader registers a filtering queue with
// the core's dispatcher when activated and yields every later change that matches the view's
// pattern, masked when the view asks for a mask. A reader is owned by one holder at a time and
// used by one job at a time: made, activated once, read, destroyed. A dynamic reader removes its
// queue from the dispatcher when destroyed.
#include "async/object_queue.h"
#include "dml/api/object_key.h"
#include "dml/api/report_specification.h"
#include "dml/api/view_spec.h"
#include "dml/server/gateway/data_source.h"
#include "dml/server/gateway/message_dispatcher.h"

#include <cstdint>
#include <memory>

namespace Dml {

class ContentReader : public Async::ObjectReader<Message> {
public:
    virtual void Activate() = 0;
};

// 0xFC002C "DML: Static content reader was not activated." and 0xFC002D for the dynamic reader:
// what Read before Activate completes with.
inline constexpr uint32_t StaticReaderNotActivated = 0x00FC002C;
inline constexpr uint32_t DynamicReaderNotActivated = 0x00FC002D;

// The data source and the report specification must outlive the reader.
std::unique_ptr<ContentReader> CreateStaticContentReader(DataSource& source,
                                                         const ReportSpecification& specification);

// The registry must outlive the reader. With a mask, every change is masked before the view
// sees it, and a change the mask hides entirely is dropped.
std::unique_ptr<ContentReader> CreateDynamicContentReader(
    ConsumerRegistry& registry, std::unique_ptr<ObjectPattern> pattern,
    const std::shared_ptr<KeyAttentiveMask>& mask, uint64_t entryPointId);

// Hands on each message masked: a unit the mask leaves without properties and traits counts as
// absent, and a message whose masked units are equal is dropped (false, nothing passed on).
class MaskingMessageConsumer final : public Async::ObjectConsumer<Message> {
public:
    MaskingMessageConsumer(Async::ObjectConsumer<Message>& inner,
                           std::shared_ptr<KeyAttentiveMask> mask)
        : Inner(inner), Mask(std::move(mask)) {}

    bool Consume(const Message& message) override;

private:
    std::shared_ptr<const Por::View::Unit> MaskUnit(const Por::View::Unit& unit) const;

    Async::ObjectConsumer<Message>& Inner;
    const std::shared_ptr<KeyAttentiveMask> Mask;
};

}  // namespace Dml
