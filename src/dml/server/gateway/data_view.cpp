/*
 * Holds a client's view between the start of its set-up and the delivery of its snapshot. The
 * set-up job calls in a fixed order: acquire the passage, set the static reader, set the dynamic
 * reader. The snapshot is first collected in a buffer under the passage, and reaches the client's
 * endpoint only after the passage is released, so client code does not hold up writers. The two
 * views differ in the last step: one discards the dynamic reader, the other turns it into a
 * subscription.
 */
#include "dml/server/gateway/data_view.h"

#include "dml/server/gateway/server_view.h"

namespace Dml {
namespace Detail {

namespace {

class StaticOnlyView : public DataView {
public:
    StaticOnlyView(const Core::EntryPoint& entryPoint, const std::shared_ptr<ReportReader>& reader,
                   const EndpointContext& context, bool sharedPassage)
        : EntryPoint(entryPoint), Context(context), Client(reader), Shared(sharedPassage) {}

    ~StaticOnlyView() override {
        // A destroyed view never keeps the gateway.
        Passage.reset();
    }

    // The granted passage is stored in the view, not in the job, so it lasts until the view
    // releases it or is destroyed.
    std::shared_ptr<Async::Job> AcquirePassage(Async::Gateway& gateway,
                                               Async::ActionHandler& handler) const override {
        return Shared ? gateway.GetSharedPassage(Passage, handler)
                      : gateway.GetExclusivePassage(Passage, handler);
    }

    std::shared_ptr<Async::Job> SetStaticReader(std::unique_ptr<ContentReader> reader,
                                                Async::ActionHandler& handler) override {
        // The view keeps the reader so that it outlives the read started below.
        StaticReader = std::move(reader);
        Endpoint = MakeReportPresentationEndpoint(Context, Client);
        return StaticReader->Read(Buffer, handler);
    }

    // The argument was activated by the set-up job and is unused here; destroying it takes its
    // queue off the dispatcher again.
    std::shared_ptr<Async::Job> SetDynamicReader(std::unique_ptr<ContentReader>,
                                                 Async::ActionHandler& handler) override {
        ReleasePassage();
        Deliver();
        return Async::ReportSuccess(handler);
    }

    const Core::EntryPoint& GetEntryPoint() const override { return EntryPoint; }

    void ReleasePassage() override { Passage.reset(); }

protected:
    // Hands the snapshot to the client after the passage is gone, then drops it.
    void Deliver() {
        // Swapping empties the buffer, so a repeated call would deliver nothing twice, and the
        // messages are freed on return.
        std::list<Message> messages;
        messages.swap(Buffer.Messages);
        // No endpoint exists if the static reader was never set. A true result from the endpoint
        // ends the delivery: if the second of three messages returns true, the third is not handed
        // over.
        if (Endpoint)
            for (const Message& message : messages)
                if (Endpoint->Consume(message))
                    break;
    }

    const Core::EntryPoint EntryPoint;
    const EndpointContext Context;

private:
    std::shared_ptr<ReportReader> Client;
    std::unique_ptr<Async::ObjectConsumer<Message>> Endpoint;
    MessageBuffer Buffer;
    std::unique_ptr<ContentReader> StaticReader;
    const bool Shared;
    // Filled by the gateway when it grants the request; the request is made from a const view.
    mutable Async::Gateway::FlagHolder Passage;
};

// The holder is the caller's variable, kept by address and filled only at the hand-over, so it has
// to stay alive until then.
class DynamicViewWithSnapshot final : public StaticOnlyView {
public:
    DynamicViewWithSnapshot(const Core::EntryPoint& entryPoint,
                            std::unique_ptr<Subscription>& holder, DisposeManager& manager,
                            const std::shared_ptr<ReportReader>& reader,
                            const EndpointContext& context, bool sharedPassage)
        : StaticOnlyView(entryPoint, reader, context, sharedPassage), Holder(&holder),
          Manager(&manager) {}

    // The server view is registered for news before the passage is released, so no change
    // committed after the snapshot is missed.
    std::shared_ptr<Async::Job> SetDynamicReader(std::unique_ptr<ContentReader> reader,
                                                 Async::ActionHandler& handler) override {
        *Holder = CreateServerView(std::move(reader), *Manager, Context);
        // Writes may commit from here on; the buffered snapshot is unaffected, and their changes
        // go to the registered queue.
        ReleasePassage();
        Deliver();
        return Async::ReportSuccess(handler);
    }

private:
    std::unique_ptr<Subscription>* Holder;
    DisposeManager* Manager;
};

}  // namespace

std::unique_ptr<DataView> CreateStaticOnlyView(const Core::EntryPoint& entryPoint,
                                               const std::shared_ptr<ReportReader>& reader,
                                               const EndpointContext& context,
                                               bool sharedPassage) {
    return std::make_unique<StaticOnlyView>(entryPoint, reader, context, sharedPassage);
}

std::unique_ptr<DataView> CreateDynamicViewWithSnapshot(
    const Core::EntryPoint& entryPoint, std::unique_ptr<Subscription>& holder,
    DisposeManager& manager, const std::shared_ptr<ReportReader>& reader,
    const EndpointContext& context, bool sharedPassage) {
    return std::make_unique<DynamicViewWithSnapshot>(entryPoint, holder, manager, reader, context,
                                                     sharedPassage);
}

}  // namespace Detail
}  // namespace Dml
