#pragma once
// The five interfaces every participant of the object store speaks through. A post office answers
// reads (Report, Subscribe), an object registry takes writes, a report reader consumes the objects
// of a read, a subscription hands out later changes, and a subscription reader consumes them.
// Every post-office, registry and subscription operation is asynchronous: its handler's Completed
// is called exactly once with the result, on any thread, possibly before the call returns; the
// returned job can cancel the operation and is empty when it completed before returning. Reader
// callbacks of one request come one at a time, all before the request's completion; a unit
// handed to a reader is valid during the call only (a reader that keeps it makes a deep copy).
#include "async/job.h"
#include "dml/api/entry_point.h"
#include "dml/api/view_spec.h"
#include "por/unit/mutable_unit.h"

#include <cstdint>
#include <memory>

namespace Dml {

class ReportReader : public Common::NonCopyable {
public:
    virtual ~ReportReader() = default;
    virtual void OnSubject(const Por::View::Unit& object) = 0;
    // Passes the unit's view on to the view form.
    virtual void OnSubject(const Por::Unit& object) { OnSubject(object.GetUnit()); }
};

class SubscriptionReader : public Common::NonCopyable {
public:
    virtual ~SubscriptionReader() = default;
    virtual void OnSubjectCreated(const Por::View::Unit& object) = 0;
    virtual void OnSubjectChanged(const Por::View::Unit& before, const Por::View::Unit& after) = 0;
    virtual void OnSubjectDeleted(const Por::View::Unit& object) = 0;
    // The unit forms pass the units' views on to the view forms of the same name.
    virtual void OnSubjectCreated(const Por::Unit& object) { OnSubjectCreated(object.GetUnit()); }
    virtual void OnSubjectChanged(const Por::Unit& before, const Por::Unit& after) {
        OnSubjectChanged(before.GetUnit(), after.GetUnit());
    }
    virtual void OnSubjectDeleted(const Por::Unit& object) { OnSubjectDeleted(object.GetUnit()); }
};

// A reader for subscriptions whose notices nobody wants: every callback does nothing.
class NullSubscriptionReader : public SubscriptionReader {
public:
    using SubscriptionReader::OnSubjectChanged;
    using SubscriptionReader::OnSubjectCreated;
    using SubscriptionReader::OnSubjectDeleted;
    void OnSubjectCreated(const Por::View::Unit&) override {}
    void OnSubjectChanged(const Por::View::Unit&, const Por::View::Unit&) override {}
    void OnSubjectDeleted(const Por::View::Unit&) override {}
};

class Subscription : public Common::NonCopyable {
public:
    virtual ~Subscription() = default;
    // Delivers the changes waiting for this subscription to the reader, then completes.
    virtual std::shared_ptr<Async::Job> ReadNews(SubscriptionReader& reader,
                                                 Async::ActionHandler& handler) = 0;
};

class PostOffice : public Common::NonCopyable {
public:
    virtual ~PostOffice() = default;
    // Delivers the objects that match now, as Report does, and fills `subscription` with the
    // handle through which later changes are read. An implementation that delivers after
    // returning keeps its own copy of the reader pointer.
    virtual std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint& entryPoint,
                                                  const ViewSpec& viewSpec,
                                                  const std::shared_ptr<ReportReader>& reader,
                                                  std::unique_ptr<Subscription>& subscription,
                                                  Async::ActionHandler& handler) = 0;
    // Hands every object that matches the view spec to the reader, then completes.
    virtual std::shared_ptr<Async::Job> Report(const Core::EntryPoint& entryPoint,
                                               const ViewSpec& viewSpec,
                                               const std::shared_ptr<ReportReader>& reader,
                                               Async::ActionHandler& handler) = 0;
};

// Offices registered for a zone of responsibility (a pattern) and released again by the index
// that registration wrote into the caller's variable (before the job completes; the variable
// stays valid until then). The registrant keeps the office alive until it is released.
class PostOfficeRegistry : public Common::NonCopyable {
public:
    virtual ~PostOfficeRegistry() = default;
    virtual std::shared_ptr<Async::Job> Register(const ViewSpec& zone, PostOffice& office,
                                                 uint32_t& index,
                                                 Async::ActionHandler& handler) = 0;
    virtual std::shared_ptr<Async::Job> Unregister(uint32_t index,
                                                   Async::ActionHandler& handler) = 0;
};

// Results callers rely on: registering an object whose key exists completes with 0x00FC0020 in
// the error or its cause chain; updating or unregistering a missing object with 0x00FC001B.
// Register, Update and Unregister take plain views (what clients call); the Unit forms take
// handles (what the server side implements; registry_adapters.h bridges the two).
class ObjectRegistry : public Common::NonCopyable {
public:
    virtual ~ObjectRegistry() = default;
    virtual std::shared_ptr<Async::Job> Register(const Por::View::Unit& object,
                                                 Async::ActionHandler& handler) = 0;
    virtual std::shared_ptr<Async::Job> RegisterUnit(const Por::Unit& object,
                                                     Async::ActionHandler& handler) = 0;
    // The patch is a packed difference applied to the object with the key.
    virtual std::shared_ptr<Async::Job> Update(const Por::View::Unit& key,
                                               const Por::View::Unit& patch,
                                               Async::ActionHandler& handler) = 0;
    virtual std::shared_ptr<Async::Job> UpdateUnit(const Por::ConstUnit& key,
                                                   const Por::Unit& patch,
                                                   Async::ActionHandler& handler) = 0;
    virtual std::shared_ptr<Async::Job> Unregister(const Por::View::Unit& key,
                                                   Async::ActionHandler& handler) = 0;
    virtual std::shared_ptr<Async::Job> UnregisterUnit(const Por::ConstUnit& key,
                                                       Async::ActionHandler& handler) = 0;
};

}  // namespace Dml
