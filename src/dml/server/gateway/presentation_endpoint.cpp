/*
 * Turns each message into a callback of a subscription or report reader, according to which of its
 * two units is set. The endpoint counts and times the callback per entry point; with creation
 * tracking on, the trackers add blob sizes and tag created objects. A subscription client gets key
 * and diff for a change, or whole units if the view asks for full objects, while a report client
 * gets creations alone. A Common::Error from a callback is wrapped together with the input and
 * traced, so later messages still go out. The metric helpers register an entry point before adding
 * to it.
 */
#include "dml/server/gateway/presentation_endpoint.h"

#include "common/assertion.h"
#include "common/logging.h"
#include "common/trace.h"
#include "dml/api/object_key.h"
#include "dml/api/options_accessors.h"
#include "por/unit/const_unit.h"
#include "por/unit/mutable_unit.h"
#include "por/diff/diff_builder.h"
#include "por/utilities/unit_printer.h"
#include "por/unit/view_decorator.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace Dml {
namespace Detail {

namespace {

constexpr const char* EndpointChannel = "dml_core";

using Clock = std::chrono::system_clock;

// Whole milliseconds since start, as the metrics take them.
double MillisecondsSince(Clock::time_point start) {
    // Integer division drops the fraction: 1,999,999 ns gives 1 and 999,999 ns gives 0, so
    // callbacks shorter than a millisecond add nothing to the time metrics.
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return static_cast<double>(nanoseconds / 1000000);
}

// Creation tracking shared by both proxies: counts blob sizes and tags created objects.
class CreationTracker {
public:
    // The tag is formatted once here and reused for each created object. Factory is kept as a
    // plain pointer: it must outlive the tracker and must not be null when tracking is on.
    explicit CreationTracker(const EndpointContext& context)
        : Allocation(context.Metrics.Allocation), EntryPoint(context.EntryPoint),
          Tag(MakeEntryPointTag(context.EntryPoint.ID)),
          Tracking(context.TrackObjectsCreation), Factory(context.Factory) {}

    bool IsTracking() const { return Tracking; }

    void Count(const Por::View::Unit& unit) const {
        if (!Tracking || !Allocation)
            return;
        const Por::ConstUnit view(unit);
        AddToEntryPointMetric(*Allocation, EntryPoint, static_cast<double>(view.GetBlobSize()));
    }

    // Calls deliver with the unit as it is, or (tracking) counted and tagged.
    template <typename Deliver>
    void Created(const Por::View::Unit& unit, Deliver deliver) const {
        if (!Tracking) {
            deliver(unit);
            return;
        }
        Count(unit);
        static const Por::Title LineTagName("__linetag");
        const Por::Construction::UnitPtr text = Factory->CreateString(Tag);
        const Por::View::WeakTrait trait(LineTagName, *text);
        // The decorator, its trait and the text are locals: the unit handed to deliver is valid
        // only during that call, and a receiver that wants to keep it must copy it.
        const Por::View::UnitWithExtraTrait tagged(unit, trait);
        deliver(tagged);
    }

    const Core::EntryPoint& GetEntryPoint() const { return EntryPoint; }

private:
    CallbackMetrics::Family Allocation;
    Core::EntryPoint EntryPoint;
    Common::String Tag;
    bool Tracking;
    Por::Construction::UnitFactory* Factory;
};

class ReportReaderProxy final : public ReportReader {
public:
    ReportReaderProxy(std::shared_ptr<ReportReader> client, const EndpointContext& context)
        : Client(std::move(client)), Tracker(context) {}

    using ReportReader::OnSubject;
    void OnSubject(const Por::View::Unit& object) override {
        TraceSubject();
        Tracker.Created(object, [&](const Por::View::Unit& unit) { Client->OnSubject(unit); });
    }
    // Untracked, the handle itself goes on, so that a reader may keep the unit without a copy.
    void OnSubject(const Por::Unit& object) override {
        if (Tracker.IsTracking()) {
            // The tag needs the decorated view, so a tracked handle takes the other overload,
            // which also writes the trace line; returning here keeps it from being written twice.
            OnSubject(object.GetUnit());
            return;
        }
        TraceSubject();
        Client->OnSubject(object);
    }

private:
    void TraceSubject() const {
        if (Logging::IsEnabled(EndpointChannel, 1))
            Logging::Print(1, EndpointChannel, "[ReportReaderTracker][OnSubject][0x%llx]",
                           Logging::SourceLocation(__FILE__, __func__, __LINE__),
                           static_cast<unsigned long long>(Tracker.GetEntryPoint().ID));
    }

    std::shared_ptr<ReportReader> Client;
    CreationTracker Tracker;
};

// Tags creations alone; changed and deleted units go on as they came and are only counted. The
// client is held by reference and must outlive the proxy.
class SubscriptionReaderProxy final : public SubscriptionReader {
public:
    SubscriptionReaderProxy(SubscriptionReader& client, const EndpointContext& context)
        : Client(client), Tracker(context) {}

    using SubscriptionReader::OnSubjectChanged;
    using SubscriptionReader::OnSubjectCreated;
    using SubscriptionReader::OnSubjectDeleted;
    void OnSubjectCreated(const Por::View::Unit& object) override {
        Tracker.Created(object,
                        [&](const Por::View::Unit& unit) { Client.OnSubjectCreated(unit); });
    }
    void OnSubjectChanged(const Por::View::Unit& before, const Por::View::Unit& after) override {
        Tracker.Count(before);
        Tracker.Count(after);
        Client.OnSubjectChanged(before, after);
    }
    void OnSubjectDeleted(const Por::View::Unit& object) override {
        Tracker.Count(object);
        Client.OnSubjectDeleted(object);
    }

private:
    SubscriptionReader& Client;
    CreationTracker Tracker;
};

// Creations go through Proxy to proxyClient and are counted and tagged there; changes and
// deletions go straight to client, with the endpoint itself counting what it hands over. The two
// readers are the same object for a subscription, and the report endpoint passes itself as both.
class PresentationEndpoint : public Async::ObjectConsumer<Message> {
public:
    PresentationEndpoint(const EndpointContext& context, SubscriptionReader& client,
                         SubscriptionReader& proxyClient)
        : Metrics(context.Metrics), EntryPoint(context.EntryPoint), Proxy(proxyClient, context),
          Client(client), Tracker(context), Pattern(context.Pattern), Factory(context.Factory) {}

    // Always false: the delivery goes on whatever the client did.
    bool Consume(const Message& message) override {
        try {
            // Both units have to be tested first: a change also has Before set and would otherwise
            // pass for a deletion.
            if (message.Before && message.After)
                OnChanged(message);
            else if (message.Before)
                OnDeleted(message);
            else if (message.After)
                OnCreated(message);
            else
                Common::ReportAssertion("!\"Broken logic. Message is empty\"", __FILE__,
                                        __LINE__);
        } catch (const Common::Error& error) {
            Common::TraceError(4, FormatConsumeError(EntryPoint, Pattern, message, error));
        }
        return false;
    }

protected:
    virtual void OnCreated(const Message& message) {
        Timed(Metrics.CreateCount, Metrics.CreateTime,
              [&] { Proxy.OnSubjectCreated(*message.After); });
    }
    virtual void OnChanged(const Message& message) {
        const Por::View::Unit& key = GetObjectKey(*message.Before);
        // Built outside Timed, so UpdateTime covers the counting and the client's callback but not
        // the diff, and a failure to build it leaves UpdateCount unchanged.
        const Por::Construction::UnitPtr diff =
            Por::MakePackedDiff(*message.Before, *message.After, *Factory);
        Timed(Metrics.UpdateCount, Metrics.UpdateTime, [&] {
            Tracker.Count(key);
            Tracker.Count(*diff);
            Client.OnSubjectChanged(key, *diff);
        });
    }
    virtual void OnDeleted(const Message& message) {
        Timed(Metrics.DeleteCount, Metrics.DeleteTime, [&] {
            const Por::View::Unit& key = GetObjectKey(*message.Before);
            Tracker.Count(key);
            Client.OnSubjectDeleted(key);
        });
    }

    // Counts the callback, runs it and adds its time; a call that throws adds no time.
    template <typename Call>
    void Timed(const CallbackMetrics::Family& count, const CallbackMetrics::Family& time,
               Call call) {
        // Raised before the call: three callbacks of 5 ms each, the last of which throws, give a
        // count of 3 and a time of 10.
        if (count)
            AddToEntryPointMetric(*count, EntryPoint, 1.0);
        const Clock::time_point start = Clock::now();
        call();
        if (time)
            AddToEntryPointMetric(*time, EntryPoint, MillisecondsSince(start));
    }

    CallbackMetrics Metrics;
    Core::EntryPoint EntryPoint;
    SubscriptionReaderProxy Proxy;
    SubscriptionReader& Client;
    CreationTracker Tracker;

private:
    std::shared_ptr<const Por::View::Unit> Pattern;
    Por::Construction::UnitFactory* Factory;
};

// Whole units before and after instead of key and diff.
class RawPresentationEndpoint : public PresentationEndpoint {
public:
    using PresentationEndpoint::PresentationEndpoint;

protected:
    void OnChanged(const Message& message) override {
        Timed(Metrics.UpdateCount, Metrics.UpdateTime, [&] {
            Tracker.Count(*message.Before);
            Tracker.Count(*message.After);
            Client.OnSubjectChanged(*message.Before, *message.After);
        });
    }
    void OnDeleted(const Message& message) override {
        Timed(Metrics.DeleteCount, Metrics.DeleteTime, [&] {
            Tracker.Count(*message.Before);
            Client.OnSubjectDeleted(*message.Before);
        });
    }
};

// Created objects pass the subscription proxy (whose client is this endpoint) and then the
// report proxy to the client's OnSubject; changes and deletions are ignored.
class ReportPresentationEndpoint final : public SubscriptionReader,
                                         public RawPresentationEndpoint {
public:
    // SubscriptionReader is the first base and therefore already constructed when *this is passed
    // on as both readers; the base endpoint just stores the references.
    ReportPresentationEndpoint(const EndpointContext& context, std::shared_ptr<ReportReader> client)
        : RawPresentationEndpoint(context, *this, *this), ReportProxy(std::move(client), context) {}

    using SubscriptionReader::OnSubjectChanged;
    using SubscriptionReader::OnSubjectCreated;
    using SubscriptionReader::OnSubjectDeleted;
    // Creations coming from Proxy arrive here. Their count and time go to the report metrics; the
    // create metrics stay untouched, because OnCreated below replaces the version that feeds them.
    void OnSubjectCreated(const Por::View::Unit& object) override {
        Timed(Metrics.ReportObjectsCount, Metrics.ReportTotalTime,
              [&] { ReportProxy.OnSubject(object); });
    }
    void OnSubjectChanged(const Por::View::Unit&, const Por::View::Unit&) override {}
    void OnSubjectDeleted(const Por::View::Unit&) override {}

protected:
    // An untracked object built as a modifiable unit reaches the client as a handle sharing it
    // (a reader that keeps it need not copy it; it copies when others still hold the unit).
    void OnCreated(const Message& message) override {
        std::shared_ptr<const Por::Construction::Unit> built;
        // With tracking on, built stays null and the object takes the proxy path, where it is
        // counted and tagged. The same happens when After is not a modifiable unit and the cast
        // yields null.
        if (!Tracker.IsTracking())
            built = std::dynamic_pointer_cast<const Por::Construction::Unit>(message.After);
        if (!built) {
            // Not timed here, since the call comes back to OnSubjectCreated, which does it; a
            // second Timed would count the object twice.
            Proxy.OnSubjectCreated(*message.After);
            return;
        }
        const Por::Unit handle(std::const_pointer_cast<Por::Construction::Unit>(built));
        Timed(Metrics.ReportObjectsCount, Metrics.ReportTotalTime,
              [&] { ReportProxy.OnSubject(handle); });
    }
    void OnChanged(const Message&) override {}
    void OnDeleted(const Message&) override {}

private:
    ReportReaderProxy ReportProxy;
};

}  // namespace

Common::Error FormatConsumeError(const Core::EntryPoint& entryPoint,
                                 const std::shared_ptr<const Por::View::Unit>& pattern,
                                 const Message& message, const Common::Error& cause) {
    Common::Error outer(0x00FC0022,
                        u"DML: An unhandled exception has occurred while updating the "
                        u"subscription. Do not throw from subscription callbacks!!!",
                        COMMON_LINE_TAG);
    Common::String text =
        Common::FromUtf8(entryPoint.File + ":" + std::to_string(entryPoint.Line) + "\n");
    if (pattern)
        text += u"View specification:\n " + Por::Util::UnitToString(*pattern);
    if (message.After)
        text += u"\nData after:\n " + Por::Util::UnitToString(*message.After);
    if (message.Before)
        text += u"\nData before:\n " + Por::Util::UnitToString(*message.Before);
    Common::Error inner = Common::MakeTraceLevelError(
        0x00FC0022, u"DML: Failed to update the subscriptions with the following input:\n" + text,
        1, COMMON_LINE_TAG);
    inner.SetSubError(cause);
    outer.SetSubError(inner);
    return outer;
}

// Views without options get key and diff, and the null test keeps Options from being dereferenced.
// The factory may be null only if creation is not tracked and no diffs are to be built, as both
// dereference it.
EndpointContext::EndpointContext(const CallbackMetrics& metrics,
                                 const Core::EntryPoint& entryPoint, const ViewSpec& viewSpec,
                                 bool trackObjectsCreation,
                                 Por::Construction::UnitFactory* factory)
    : Metrics(metrics), EntryPoint(entryPoint), Pattern(viewSpec.Pattern),
      TrackObjectsCreation(trackObjectsCreation), Factory(factory),
      FullObjectNotifications(viewSpec.Options &&
                              Query::GetFullObjectNotifications(*viewSpec.Options)) {}

std::unique_ptr<Async::ObjectConsumer<Message>> MakePresentationEndpoint(
    const EndpointContext& context, SubscriptionReader& reader) {
    if (context.FullObjectNotifications)
        return std::make_unique<RawPresentationEndpoint>(context, reader, reader);
    return std::make_unique<PresentationEndpoint>(context, reader, reader);
}

std::unique_ptr<Async::ObjectConsumer<Message>> MakeReportPresentationEndpoint(
    const EndpointContext& context, const std::shared_ptr<ReportReader>& reader) {
    auto endpoint = std::make_unique<ReportPresentationEndpoint>(context, reader);
    if (context.Metrics.ReportCount)
        AddToEntryPointMetric(*context.Metrics.ReportCount, context.EntryPoint, 1.0);
    return endpoint;
}

bool EnsureEntryPointMetric(Core::Counters::CountersHolder& family,
                            const Core::EntryPoint& entryPoint) {
    Core::Counters::MetricKey key;
    key.Id = entryPoint.ID;
    key.FileName = entryPoint.File;
    key.Line = entryPoint.Line;
    return family.EnsureMetric(key);
}

void AddToEntryPointMetric(Core::Counters::CountersHolder& family,
                           const Core::EntryPoint& entryPoint, double value) {
    // Has to come first: the metric is then looked up by ID alone and dereferenced at once, so the
    // entry must exist by then.
    EnsureEntryPointMetric(family, entryPoint);
    family.GetMetric(entryPoint.ID)->Add(value);
}

void AddToEntryPointMetric(Core::Counters::CountersHolder& family,
                           const Core::EntryPoint& entryPoint, uint32_t value) {
    // The cast picks the double overload; without it this function would call itself. A double
    // holds each uint32_t value exactly.
    AddToEntryPointMetric(family, entryPoint, static_cast<double>(value));
}

Common::String MakeEntryPointTag(uint64_t entryPointId) {
    char text[40];
    // Pads to at least 11 hex digits: 0x1A2B becomes _0x00000001A2B_. A full 16-digit ID needs 20
    // characters and the terminator, which fits the 40 bytes.
    std::snprintf(text, sizeof text, "_0x%011llX_", static_cast<unsigned long long>(entryPointId));
    return Common::FromUtf8(text);
}

}  // namespace Detail
}  // namespace Dml
