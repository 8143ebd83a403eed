#pragma once
// The server side of one report or subscription while its content is set up. The gateway's
// view-content job calls AcquirePassage, SetStaticReader and SetDynamicReader once each, in that
// order: the view holds a passage of the core's gateway (so no write commits meanwhile), reads
// the snapshot into its buffer, and then releases the passage before it delivers the snapshot to
// the client. A subscription view also hands its dynamic reader to the server view it stores in
// the subscriber's holder. One job drives a view at a time; the view takes no lock of its own.
#include "async/gateway.h"
#include "dml/api/client_interfaces.h"
#include "dml/server/gateway/content_reader.h"
#include "dml/server/core/disposable.h"
#include "dml/server/gateway/presentation_endpoint.h"

#include <list>
#include <memory>

namespace Dml {

class DataView : public Common::NonCopyable {
public:
    virtual ~DataView() = default;
    virtual std::shared_ptr<Async::Job> AcquirePassage(Async::Gateway& gateway,
                                                       Async::ActionHandler& handler) const = 0;
    virtual std::shared_ptr<Async::Job> SetStaticReader(std::unique_ptr<ContentReader> reader,
                                                        Async::ActionHandler& handler) = 0;
    virtual std::shared_ptr<Async::Job> SetDynamicReader(std::unique_ptr<ContentReader> reader,
                                                         Async::ActionHandler& handler) = 0;
    virtual const Core::EntryPoint& GetEntryPoint() const = 0;
    // Gives the passage back at once; the job calls it when a step fails, so a failed view does
    // not hold the core's writes back until its job is released.
    virtual void ReleasePassage() = 0;
};

namespace Detail {

// The snapshot between reading and delivery; never refuses a message.
class MessageBuffer final : public Async::ObjectConsumer<Message> {
public:
    bool Consume(const Message& message) override {
        Messages.push_back(message);
        return false;
    }
    std::list<Message> Messages;
};

// A report view; with sharedPassage several views of the core read at once.
std::unique_ptr<DataView> CreateStaticOnlyView(const Core::EntryPoint& entryPoint,
                                               const std::shared_ptr<ReportReader>& reader,
                                               const EndpointContext& context,
                                               bool sharedPassage);

// A subscription view: the server view lands in the holder (owned by the subscriber) before the
// passage is released. The holder and the manager must outlive the view's content job.
std::unique_ptr<DataView> CreateDynamicViewWithSnapshot(
    const Core::EntryPoint& entryPoint, std::unique_ptr<Subscription>& holder,
    DisposeManager& manager, const std::shared_ptr<ReportReader>& reader,
    const EndpointContext& context, bool sharedPassage);

}  // namespace Detail
}  // namespace Dml
