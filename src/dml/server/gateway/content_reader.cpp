/*
 * Supplies the readers that a view's set-up job activates in turn: one over the store for the
 * snapshot, one over a dispatcher queue for later changes. Construction only stores what a reader
 * needs; Activate does the work against the store or the registry, so the caller decides when that
 * happens. Read then forwards to the activated source, or completes its handler with an error if
 * there is none. A mask is layered around the dynamic reader and filters each message on its way
 * to the consumer.
 */
#include "dml/server/gateway/content_reader.h"

#include "async/life_cycle_completion.h"
#include "dml/server/gateway/filtering_queue.h"
#include "por/utilities/property_trait_utils.h"
#include "por/utilities/unit_equality.h"

namespace Dml {

namespace {

class StaticContentReader final : public ContentReader {
public:
    StaticContentReader(DataSource& source, const ReportSpecification& specification)
        : Source(source), Specification(specification) {}

    // The store is asked for its reader here and not in the constructor, so a reader made early
    // touches the store only when its owner activates it.
    void Activate() override {
        // The earlier reader goes only after the new one has taken its place.
        std::unique_ptr<Async::ObjectReader<Message>> fresh = Source.CreateReader(Specification);
        fresh.swap(SourceReader);
    }

    std::shared_ptr<Async::Job> Read(Async::ObjectConsumer<Message>& consumer,
                                     Async::ActionHandler& handler) override {
        // The error reaches the caller through the handler, like any other completion, and the
        // consumer receives nothing.
        if (!SourceReader)
            return Async::ReportCompletion(
                Common::Error(StaticReaderNotActivated,
                              u"DML: Static content reader was not activated.", COMMON_LINE_TAG),
                handler);
        return SourceReader->Read(consumer, handler);
    }

private:
    DataSource& Source;
    const ReportSpecification& Specification;
    std::unique_ptr<Async::ObjectReader<Message>> SourceReader;
};

// Ties a queue's registration to the reader's lifetime: added in Activate, removed in the
// destructor.
class DynamicContentReader final : public ContentReader {
public:
    DynamicContentReader(ConsumerRegistry& registry, std::unique_ptr<ObjectPattern> pattern,
                         uint64_t entryPointId)
        : Registry(registry), Pattern(std::move(pattern)), EntryPointId(entryPointId) {}

    ~DynamicContentReader() override {
        // Identity stays zero until Activate has registered the queue, so a reader that was never
        // activated removes nothing.
        if (Identity != 0)
            Registry.RemoveConsumer(Identity, EntryPointId);
    }

    void Activate() override {
        // Fills both ends of one queue: the registry gets the consumer end, Read uses the reader
        // end. The pattern is moved into the queue, so a second call would have none to give.
        FilteringQueue::Create(std::move(Pattern), QueueConsumer, QueueReader);
        // From here on matching changes gather in the queue, even before the first Read.
        Identity = Registry.AddConsumer(QueueConsumer, EntryPointId);
    }

    std::shared_ptr<Async::Job> Read(Async::ObjectConsumer<Message>& consumer,
                                     Async::ActionHandler& handler) override {
        if (!QueueReader)
            return Async::ReportCompletion(
                Common::Error(DynamicReaderNotActivated,
                              u"DML: Dynamic content reader was not activated.", COMMON_LINE_TAG),
                handler);
        return QueueReader->Read(consumer, handler);
    }

private:
    ConsumerRegistry& Registry;
    std::unique_ptr<ObjectPattern> Pattern;
    std::shared_ptr<Async::ObjectConsumer<Message>> QueueConsumer;
    std::shared_ptr<Async::ObjectReader<Message>> QueueReader;
    uint64_t Identity = 0;
    const uint64_t EntryPointId;
};

class MaskedContentReader final : public ContentReader {
public:
    MaskedContentReader(std::unique_ptr<ContentReader> inner,
                        std::shared_ptr<KeyAttentiveMask> mask)
        : Inner(std::move(inner)), Mask(std::move(mask)) {}

    void Activate() override { Inner->Activate(); }

    // The masking consumer lives as long as the returned job handle, which a waiting read
    // still delivers through.
    std::shared_ptr<Async::Job> Read(Async::ObjectConsumer<Message>& consumer,
                                     Async::ActionHandler& handler) override {
        // The masking consumer keeps a reference to the caller's consumer, which therefore has to
        // outlive the read as well.
        auto masking = std::make_shared<MaskingMessageConsumer>(consumer, Mask);
        const std::shared_ptr<Async::Job> inner = Inner->Read(*masking, handler);
        // Returning the inner job alone would destroy the masking consumer at the end of this
        // call, while a waiting read still refers to it.
        return Async::Detail::BindLifeCycle(inner, masking);
    }

private:
    std::unique_ptr<ContentReader> Inner;
    const std::shared_ptr<KeyAttentiveMask> Mask;
};

}  // namespace

std::unique_ptr<ContentReader> CreateStaticContentReader(DataSource& source,
                                                         const ReportSpecification& specification) {
    return std::make_unique<StaticContentReader>(source, specification);
}

std::unique_ptr<ContentReader> CreateDynamicContentReader(
    ConsumerRegistry& registry, std::unique_ptr<ObjectPattern> pattern,
    const std::shared_ptr<KeyAttentiveMask>& mask, uint64_t entryPointId) {
    auto dynamic =
        std::make_unique<DynamicContentReader>(registry, std::move(pattern), entryPointId);
    // Without a mask the plain reader is returned, so messages skip the masking and the comparison
    // altogether.
    if (!mask)
        return dynamic;
    return std::make_unique<MaskedContentReader>(std::move(dynamic), mask);
}

// Null stands for a unit of which nothing is left to see, so Consume can treat it like a side that
// was absent from the start.
std::shared_ptr<const Por::View::Unit> MaskingMessageConsumer::MaskUnit(
    const Por::View::Unit& unit) const {
    std::shared_ptr<const Por::View::Unit> masked(Mask->ApplyTo(unit));
    if (masked && (Por::Util::HasProperties(*masked) || Por::Util::HasAnyTrait(*masked)))
        return masked;
    return nullptr;
}

bool MaskingMessageConsumer::Consume(const Message& message) {
    // The incoming message is const and may not be altered, so the masked sides go into a new one;
    // a side that is absent stays null.
    Message masked;
    if (message.After)
        masked.After = MaskUnit(*message.After);
    if (message.Before)
        masked.Before = MaskUnit(*message.Before);
    // Two absent sides count as equal, one absent side as different. If a hidden property goes
    // from 5 to 6 and the rest stays, both masked units are equal and the message is dropped. If
    // only Before is masked away, the message goes on with After alone.
    const bool same = !masked.Before ? !masked.After
                                     : masked.After && Por::Util::UnitsEqual(*masked.Before,
                                                                       *masked.After);
    if (same)
        return false;
    return Inner.Consume(masked);
}

}  // namespace Dml
