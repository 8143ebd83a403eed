/*
 * Answers the registry operations in three ways: by handing them on to another registry, by
 * failing them on the spot, or by turning view arguments into owned units. In the copying case the
 * view is copied first, the object's own Unit form is called with references to the copies, and
 * the resulting job is tied to them. That order matters, because work still running after the call
 * returns may read the copies. Errors travel through the caller's handler in the failing case, and
 * nothing of the request is read there.
 */
#include "dml/api/registry_adapters.h"

#include "async/life_cycle_completion.h"
#include "dml/api/errors.h"

namespace Dml {

namespace {

// Shared tail of the three failing operations. The tag comes by value from the place of the call,
// so writing the operation's name into it changes only this copy; for Update the error then
// carries "Update" as its function, not the name of this helper.
std::shared_ptr<Async::Job> CompleteLegacyCall(const char16_t* message, const char* operation,
                                               Common::LineTag tag, Async::ActionHandler& handler) {
    tag.Function = operation;
    // The handler is completed inside this call, so a caller may see its error before it holds the
    // returned job.
    return Async::ReportCompletion(
        Common::MakeTraceLevelError(ErrorCode::Callback, Common::LocalizeMessage(message), 1, tag),
        handler);
}

// A deep copy of the view that the registry's Unit form works on; the caller may change or drop
// its view as soon as the legacy call returns.
std::shared_ptr<Por::Unit> CopyForRegistry(const Por::View::Unit& view) {
    // Shared ownership lets one unit serve as the call's argument and also be held by the job
    // afterwards.
    return std::make_shared<Por::Unit>(Por::ConstUnit(view));
}

// Joins the two units of an update under one owner, since a job is bound to a single object here.
// Releasing that owner frees key and patch together.
struct UpdateCopies {
    std::shared_ptr<Por::Unit> Key;
    std::shared_ptr<Por::Unit> Patch;
};

}  // namespace

// ---- DelegatingObjectRegistry ------------------------------------------------------------------

std::shared_ptr<Async::Job> DelegatingObjectRegistry::Register(const Por::View::Unit& object,
                                                               Async::ActionHandler& handler) {
    // The form of the call is kept: a view stays a view and a unit stays a unit. Sending this
    // through RegisterUnit would bypass whatever the inner registry does for views, such as the
    // error of a ThrowingPorUnitObjectRegistry.
    return Inner.Register(object, handler);
}

std::shared_ptr<Async::Job> DelegatingObjectRegistry::RegisterUnit(const Por::Unit& object,
                                                                   Async::ActionHandler& handler) {
    return Inner.RegisterUnit(object, handler);
}

std::shared_ptr<Async::Job> DelegatingObjectRegistry::Update(const Por::View::Unit& key,
                                                             const Por::View::Unit& patch,
                                                             Async::ActionHandler& handler) {
    return Inner.Update(key, patch, handler);
}

std::shared_ptr<Async::Job> DelegatingObjectRegistry::UpdateUnit(const Por::ConstUnit& key,
                                                                 const Por::Unit& patch,
                                                                 Async::ActionHandler& handler) {
    // The references go on without a copy, so the caller's duty to keep key and patch alive is
    // whatever the inner registry demands.
    return Inner.UpdateUnit(key, patch, handler);
}

std::shared_ptr<Async::Job> DelegatingObjectRegistry::Unregister(const Por::View::Unit& key,
                                                                 Async::ActionHandler& handler) {
    return Inner.Unregister(key, handler);
}

std::shared_ptr<Async::Job> DelegatingObjectRegistry::UnregisterUnit(
    const Por::ConstUnit& key, Async::ActionHandler& handler) {
    return Inner.UnregisterUnit(key, handler);
}

// ---- ThrowingPorUnitObjectRegistry -------------------------------------------------------------

std::shared_ptr<Async::Job> ThrowingPorUnitObjectRegistry::Register(const Por::View::Unit&,
                                                                    Async::ActionHandler& handler) {
    return CompleteLegacyCall(u"Legacy 'Register' method was called!", "Register", COMMON_LINE_TAG,
                              handler);
}

std::shared_ptr<Async::Job> ThrowingPorUnitObjectRegistry::Update(const Por::View::Unit&,
                                                                  const Por::View::Unit&,
                                                                  Async::ActionHandler& handler) {
    return CompleteLegacyCall(u"Legacy 'Update' method was called!", "Update", COMMON_LINE_TAG,
                              handler);
}

std::shared_ptr<Async::Job> ThrowingPorUnitObjectRegistry::Unregister(
    const Por::View::Unit&, Async::ActionHandler& handler) {
    return CompleteLegacyCall(u"Legacy 'Unregister' method was called!", "Unregister",
                              COMMON_LINE_TAG, handler);
}

// ---- CopyingPorUnitObjectRegistry --------------------------------------------------------------

std::shared_ptr<Async::Job> CopyingPorUnitObjectRegistry::Register(const Por::View::Unit& object,
                                                                   Async::ActionHandler& handler) {
    std::shared_ptr<Por::Unit> copy = CopyForRegistry(object);
    // The copy is passed as it is, not moved: the order in which arguments are evaluated is
    // unspecified, so a move could empty the pointer before it is dereferenced for RegisterUnit.
    return Async::Detail::BindLifeCycle(RegisterUnit(*copy, handler), copy);
}

std::shared_ptr<Async::Job> CopyingPorUnitObjectRegistry::Update(const Por::View::Unit& key,
                                                                 const Por::View::Unit& patch,
                                                                 Async::ActionHandler& handler) {
    // Both copies are complete before UpdateUnit starts. If copying the patch throws, the key's
    // copy is released with the holder and the handler has not been touched.
    auto copies = std::make_shared<UpdateCopies>();
    copies->Key = CopyForRegistry(key);
    copies->Patch = CopyForRegistry(patch);
    return Async::Detail::BindLifeCycle(UpdateUnit(*copies->Key, *copies->Patch, handler), copies);
}

std::shared_ptr<Async::Job> CopyingPorUnitObjectRegistry::Unregister(
    const Por::View::Unit& key, Async::ActionHandler& handler) {
    std::shared_ptr<Por::Unit> copy = CopyForRegistry(key);
    // The local pointer keeps the key alive while UnregisterUnit runs, and the binding takes over
    // from there. If UnregisterUnit throws, the copy is freed on the way out.
    return Async::Detail::BindLifeCycle(UnregisterUnit(*copy, handler), copy);
}

}  // namespace Dml
