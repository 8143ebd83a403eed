// The object-editor front end: register, update and unregister requests wrapped and passed to
// the core's object editor until the core disposes it.
#include "dml/api/registry_adapters.h"
#include "dml/relational/relational_store.h"
#include "dml/server/core/disposable_front_ends.h"
#include "dml/server/core/front_end_link.h"
#include "dml/store/commit_handlers.h"
#include "por/unit/const_unit.h"
#include "por/unit/mutable_unit.h"

#include <utility>

namespace Dml {

namespace FrontEnd {
namespace {

class DisposedObjectEditor : public ObjectRegistry {
public:
    static std::shared_ptr<ObjectRegistry> Create() {
        return std::make_shared<DisposedObjectEditor>(DisposedError(COMMON_LINE_TAG));
    }
    explicit DisposedObjectEditor(Common::Error error) : Failure(std::move(error)) {}
    std::shared_ptr<Async::Job> Register(const Por::View::Unit&,
                                         Async::ActionHandler& handler) override {
        return Async::ReportCompletion(Failure, handler);
    }
    std::shared_ptr<Async::Job> RegisterUnit(const Por::Unit&,
                                             Async::ActionHandler& handler) override {
        return Async::ReportCompletion(Failure, handler);
    }
    std::shared_ptr<Async::Job> Update(const Por::View::Unit&, const Por::View::Unit&,
                                       Async::ActionHandler& handler) override {
        return Async::ReportCompletion(Failure, handler);
    }
    std::shared_ptr<Async::Job> UpdateUnit(const Por::ConstUnit&, const Por::Unit&,
                                           Async::ActionHandler& handler) override {
        return Async::ReportCompletion(Failure, handler);
    }
    std::shared_ptr<Async::Job> Unregister(const Por::View::Unit&,
                                           Async::ActionHandler& handler) override {
        return Async::ReportCompletion(Failure, handler);
    }
    std::shared_ptr<Async::Job> UnregisterUnit(const Por::ConstUnit&,
                                               Async::ActionHandler& handler) override {
        return Async::ReportCompletion(Failure, handler);
    }

private:
    const Common::Error Failure;
};

// Process-wide, made on first use and kept until exit.
const std::shared_ptr<ObjectRegistry>& TheDisposedObjectEditor() {
    static const std::shared_ptr<ObjectRegistry> editor = DisposedObjectEditor::Create();
    return editor;
}

class DisposableObjectEditor : public CopyingPorUnitObjectRegistry,
                               public DisposableLink<ObjectRegistry> {
public:
    DisposableObjectEditor(DisposeManager& manager, std::shared_ptr<ObjectRegistry> inner)
        : DisposableLink<ObjectRegistry>(manager, std::move(inner), TheDisposedObjectEditor()) {}

    std::shared_ptr<Async::Job> RegisterUnit(const Por::Unit& object,
                                             Async::ActionHandler& handler) override {
        auto state = std::make_shared<RequestState>();
        // The object is shared, not copied (a batch of a thousand objects is large): the write
        // itself holds the caller's handle until it completes, so the caller keeps the unit
        // unchanged that long in any case.
        state->First = object.ShareUnit();
        if (!state->First)
            state->First = Copy(object.GetUnit());
        state->Check = std::make_unique<AsyncPrematureDestructionCheck>(
            PrematureRegister, state->First.get(), handler);
        state->Handler = std::make_unique<Async::EnvironmentPreservingHandler>(*state->Check);
        const std::shared_ptr<ObjectRegistry> inner = Inner_();
        return Bind(inner->RegisterUnit(object, *state->Handler), state);
    }

    std::shared_ptr<Async::Job> UpdateUnit(const Por::ConstUnit& key, const Por::Unit& patch,
                                           Async::ActionHandler& handler) override {
        // An empty patch, or one that would change nothing but the stamp, changes nothing.
        // While a copy reads back at the end every object it counted (a target holding a
        // relational core), it still goes down to the store, which leaves the object as stored
        // and notes it, so that one another session deletes meanwhile is found missing.
        if ((!patch || IsTimeStampOnlyDiff(patch)) && !Relational::KeptObjects::NotesEveryStore())
            return Async::ReportCompletion(Common::Success, handler);
        auto state = std::make_shared<RequestState>();
        state->First = key.ShareUnit();
        state->Second = Copy(patch.GetUnit());
        state->Check = std::make_unique<AsyncPrematureDestructionCheck>(
            PrematureUpdate, state->First.get(), state->Second.get(), handler);
        state->Handler = std::make_unique<Async::EnvironmentPreservingHandler>(*state->Check);
        const std::shared_ptr<ObjectRegistry> inner = Inner_();
        return Bind(inner->UpdateUnit(key, patch, *state->Handler), state);
    }

    std::shared_ptr<Async::Job> UnregisterUnit(const Por::ConstUnit& key,
                                               Async::ActionHandler& handler) override {
        auto state = std::make_shared<RequestState>();
        state->First = key.ShareUnit();
        state->Check = std::make_unique<AsyncPrematureDestructionCheck>(
            PrematureUnregister, state->First.get(), handler);
        state->Handler = std::make_unique<Async::EnvironmentPreservingHandler>(*state->Check);
        const std::shared_ptr<ObjectRegistry> inner = Inner_();
        return Bind(inner->UnregisterUnit(key, *state->Handler), state);
    }
};

}  // namespace
}  // namespace FrontEnd

std::unique_ptr<ObjectRegistry> CreateDisposableObjectEditor(
    DisposeManager& manager, std::shared_ptr<ObjectRegistry> inner) {
    return std::make_unique<FrontEnd::DisposableObjectEditor>(manager, std::move(inner));
}

}  // namespace Dml
