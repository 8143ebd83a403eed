#pragma once
// Adapters of the registry and reader interfaces for the classes that implement or consume them.
// DelegatingObjectRegistry forwards every operation to a registry it does not own.
// ThrowingPorUnitObjectRegistry is the base of registries that implement only the Unit forms:
// its legacy view forms complete at once with 0x00FC0001 "Legacy '<name>' method was called!".
// CopyingPorUnitObjectRegistry is the base of registries that implement only the Unit forms but
// accept the legacy ones: those deep-copy their views into units, call the Unit form, and bind
// the copies to the returned job so they live until its last holder lets go.
// ReportReaderDelegate forwards each object, as a view, to a reader it does not own;
// HandlePassingReportReaderDelegate forwards unit handles as handles.
// None keeps state beyond its target; thread use is that of the target.
#include "dml/api/client_interfaces.h"

namespace Dml {

class DelegatingObjectRegistry : public ObjectRegistry {
public:
    // The inner registry must outlive this one.
    explicit DelegatingObjectRegistry(ObjectRegistry& inner) : Inner(inner) {}

    std::shared_ptr<Async::Job> Register(const Por::View::Unit& object,
                                         Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> RegisterUnit(const Por::Unit& object,
                                             Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> Update(const Por::View::Unit& key, const Por::View::Unit& patch,
                                       Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> UpdateUnit(const Por::ConstUnit& key, const Por::Unit& patch,
                                           Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> Unregister(const Por::View::Unit& key,
                                           Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> UnregisterUnit(const Por::ConstUnit& key,
                                               Async::ActionHandler& handler) override;

private:
    ObjectRegistry& Inner;
};

class ThrowingPorUnitObjectRegistry : public ObjectRegistry {
public:
    // Each completes the handler with its error before returning the empty job; nothing throws.
    std::shared_ptr<Async::Job> Register(const Por::View::Unit& object,
                                         Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> Update(const Por::View::Unit& key, const Por::View::Unit& patch,
                                       Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> Unregister(const Por::View::Unit& key,
                                           Async::ActionHandler& handler) override;
};

class CopyingPorUnitObjectRegistry : public ObjectRegistry {
public:
    // Errors of the copies and of the Unit forms reach the caller unchanged.
    std::shared_ptr<Async::Job> Register(const Por::View::Unit& object,
                                         Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> Update(const Por::View::Unit& key, const Por::View::Unit& patch,
                                       Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> Unregister(const Por::View::Unit& key,
                                           Async::ActionHandler& handler) override;
};

class ReportReaderDelegate : public ReportReader {
public:
    using ReportReader::OnSubject;
    // The target must outlive the delegate.
    explicit ReportReaderDelegate(ReportReader& target) : Target(&target) {}
    void OnSubject(const Por::View::Unit& object) override { Target->OnSubject(object); }

protected:
    ReportReader* Target;
};

// As ReportReaderDelegate, but an object that arrives as a unit handle reaches the target as that
// handle, so that a reader keeping the objects may keep the units without copies.
class HandlePassingReportReaderDelegate final : public ReportReaderDelegate {
public:
    using ReportReaderDelegate::OnSubject;
    explicit HandlePassingReportReaderDelegate(ReportReader& target)
        : ReportReaderDelegate(target) {}
    void OnSubject(const Por::Unit& object) override { Target->OnSubject(object); }
};

}  // namespace Dml
