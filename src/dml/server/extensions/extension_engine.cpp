/*
 * Answers reads whose pattern carries extension clauses and passes the others to the inner office.
 * Subscribe and Report first put the current time into the marked values, then try the two
 * extension kinds in turn; the first that finds its clauses takes the read. A launch works on a
 * copy of the pattern: it extracts the clauses, strips their traits and gives what is left to the
 * starter as the parent request. A Common::Error during a launch also counts as taking the read,
 * so the inner office is not asked as well.
 */
#include "dml/server/extensions/extension_engine.h"

#include "dml/server/extensions/count_property.h"
#include "dml/server/extensions/extension_starter.h"
#include "dml/server/extensions/resolve_attach.h"
#include "por/unit/const_unit.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_copy.h"
#include "por/utilities/unit_path.h"
#include "por/utilities/unit_path_edit.h"
#include "por/unit/value_kind.h"

#include <ctime>
#include <utility>

namespace Dml {

namespace {

const Por::Title TimeNowOffsetTraitName("TimeNowOffset");

// Rewrites the "TimeNowOffset" nodes of one request in a copy of its pattern, made at the
// first node found.
class TimeNowSubstitution final : public Por::Util::PathConsumer {
public:
    // The clock is read once here, so all marked values of one request are based on the same
    // second.
    TimeNowSubstitution(const Por::View::Unit& pattern, Por::Construction::UnitFactory& factory)
        : Pattern(pattern), Factory(factory), Now(static_cast<int64_t>(std::time(nullptr))) {}

    bool OnPath(const Common::String& path) override {
        if (!Working)
            Working = Por::Util::CopyUnit(Pattern, Factory);
        // The node is read from Working, so it includes rewrites made at earlier paths. It is a
        // copy of its own because Working is moved into CopyUnitToPath below while the node is
        // still in use.
        Por::Construction::UnitPtr node =
            Por::Util::CopyUnit(Por::Util::GetUnitAtPath(path, Working.get()), Factory);
        if (Por::Util::GetValueTypeIndex(*node) != Por::KindInt64)
            return false;  // not a time value: it keeps its value and its trait
        Por::Construction::UnitPtr rewritten;
        const Por::View::Unit* offset = Por::Util::FindUniqueTrait(*node, TimeNowOffsetTraitName);
        // With Now at 1000 and an offset of -60, the offset becomes 2^64 - 60 as unsigned, the sum
        // wraps to 940, and 940 is stored. An offset that is not an int64 takes the other branch:
        // the value stays as it is, but the trait still goes.
        if (offset && Por::Util::GetValueTypeIndex(*offset) == Por::KindInt64) {
            // Two's-complement addition: an offset far out of range wraps instead of overflowing.
            const uint64_t sum =
                static_cast<uint64_t>(Now) +
                static_cast<uint64_t>(Por::Util::GetValue<int64_t>(Por::ConstUnit(*offset)));
            rewritten = Factory.CreateInt64(static_cast<int64_t>(sum));
            // CreateInt64 gives a bare value, so the node's traits are carried over; the offset
            // trait comes along and is removed below.
            Por::Util::CopyTraits(*node, *rewritten, Factory);
        } else {
            rewritten = Por::Util::CopyUnit(*node, Factory);
        }
        Por::Util::RemoveTrait(*rewritten, TimeNowOffsetTraitName);
        Working = Por::Util::CopyUnitToPath(path, std::move(Working), *node, *rewritten,
                                            Factory);
        return false;
    }

    // Empty when no path was visited, which tells the caller to keep the original pattern. The
    // result is moved out, so it can be taken once.
    Por::Construction::UnitPtr TakeResult() { return std::move(Working); }

private:
    const Por::View::Unit& Pattern;
    Por::Construction::UnitFactory& Factory;
    Por::Construction::UnitPtr Working;
    const int64_t Now;
};

Common::Error LaunchFailure(const Common::Error& cause) {
    Common::Error error = Common::MakeTraceLevelError(
        ExtensionLaunchFailed, static_cast<const char16_t*>(nullptr), 1, COMMON_LINE_TAG);
    error.SetSubError(cause);
    return error;
}

}  // namespace

// ---- launch records -------------------------------------------------------------------------------

bool ExtensionRequest::AcceptsParent(const Por::View::Unit& parent) const {
    // Stops at the first clause that refuses the parent; an empty clause list accepts it.
    for (const ExtensionClause& clause : *Clauses)
        if (!Config->AcceptsParent(parent, clause))
            return false;
    return true;
}

std::shared_ptr<ChildHolder> ExtensionRequest::CreateChildHolder(
    const std::shared_ptr<Por::Construction::Unit>& parent) const {
    return Config->CreateChildHolder(Options, parent, Clauses);
}

// Walks from the clause unit towards the root and stops at the first unit that still holds
// something. If a clause sits two levels down and its unit had only the clause trait, that unit is
// deleted; the unit above goes as well unless it has another property or a trait.
void RemoveExtensionTrait(Por::Construction::Unit& pattern, const Common::String& path,
                          const Por::Title& traitName) {
    Por::Construction::Unit* clause = Por::Util::FindConstructionUnitAtPath(path, &pattern);
    if (!clause)
        return;
    Por::Util::RemoveTrait(*clause, traitName);
    Common::String current = path;
    while (!current.empty() && current != u".") {
        Por::Construction::Unit* unit = Por::Util::FindConstructionUnitAtPath(current, &pattern);
        // A unit kept here also keeps its ancestors, since it is still a property of the one
        // above. A plain value does not count: without traits and properties its unit is deleted.
        if (!unit || Por::Util::HasAnyTrait(*unit) || Por::Util::HasProperties(*unit))
            return;
        Por::Util::RemoveAtPath(&pattern, current);
        if (Por::Util::FindConstructionUnitAtPath(current, &pattern))
            return;  // an array element stays: only composites lose properties
        Por::Util::SplitLastPathToken(current);
    }
}

// ---- reference resolver ---------------------------------------------------------------------------

ReferenceResolver::ReferenceResolver(std::unique_ptr<PostOffice> inner,
                                     Por::Construction::UnitFactory& factory)
    : Inner(std::move(inner)), Factory(factory) {}

ViewSpec ReferenceResolver::SubstituteTimeNow(const ViewSpec& viewSpec,
                                              Por::Construction::UnitFactory& factory) {
    // The copy shares the caller's pattern and options; only its Pattern pointer is replaced
    // below, so the caller's view spec does not change.
    ViewSpec result = viewSpec;
    if (!viewSpec.Pattern)
        return result;
    TimeNowSubstitution substitution(*viewSpec.Pattern, factory);
    Por::Util::EnumerateTraitPaths(*viewSpec.Pattern, TimeNowOffsetTraitName, substitution, true);
    if (Por::Construction::UnitPtr rewritten = substitution.TakeResult())
        result.Pattern = std::shared_ptr<const Por::View::Unit>(std::move(rewritten));
    return result;
}

// A missing pattern or one without this kind's trait returns null with launched still false, and
// neither the handler nor the subscription slot is touched. The flag is set only once the starter
// exists, so an error raised before that leaves it false too.
std::shared_ptr<Async::Job> ReferenceResolver::LaunchExtension(
    const std::shared_ptr<ExtensionConfig>& config, const ViewSpec& viewSpec,
    const std::shared_ptr<ReportReader>& reader, std::unique_ptr<Subscription>* subscription,
    Async::ActionHandler& handler, bool& launched) {
    launched = false;
    if (!viewSpec.Pattern)
        return nullptr;
    const Por::Title name = config->GetTraitName();
    std::vector<Common::String> paths;
    Por::Util::CollectTraitPaths(*viewSpec.Pattern, name, paths, false);
    if (paths.empty())
        return nullptr;
    Por::Construction::UnitFactory& factory = config->GetUnitFactory();
    // The paths were collected from the caller's pattern and hold for this copy as well, as long
    // as nothing has been removed from it.
    std::shared_ptr<Por::Construction::Unit> copy = Por::Util::CopyUnit(*viewSpec.Pattern, factory);
    auto clauses = std::make_shared<ExtensionClauseList>();
    // Every clause is extracted before any trait is removed.
    for (const Common::String& path : paths)
        clauses->push_back(ExtensionClause{path, config->ExtractClause(copy, path, factory)});
    // Removing one trait can delete units further up the path that another clause's path also runs
    // through, which is why extraction has its own loop before this one.
    for (const Common::String& path : paths)
        RemoveExtensionTrait(*copy, path, name);
    const ViewSpec rewritten{copy, viewSpec.Options};
    const ExtensionRequest request{config, viewSpec.Options, clauses};
    std::shared_ptr<ExtensionSubscription> extended;
    // The slot is filled before the start because the first step may complete inside Start, and
    // the caller's handler may then run before this method returns.
    if (subscription) {
        extended = std::make_shared<ExtensionSubscription>(request, factory);
        *subscription = extended->MakeAdaptor();
    }
    auto starter = std::make_shared<ExtensionStarter>(factory, config->GetPostOffice(), request,
                                                      rewritten, reader, extended);
    launched = true;
    return ExtensionStarter::Start(starter, handler);
}

bool ReferenceResolver::TryLaunchResolver(const ViewSpec& viewSpec,
                                          const std::shared_ptr<ReportReader>& reader,
                                          std::unique_ptr<Subscription>* subscription,
                                          Async::ActionHandler& handler,
                                          std::shared_ptr<Async::Job>& job) {
    try {
        // Both configurations are given this resolver as their office, not Inner, so a request
        // sent there is searched for clauses again. A parent request stripped of one kind can thus
        // still be extended by the other. The resolver must outlive the jobs started here, since
        // it is passed by reference.
        bool launched = false;
        job = LaunchExtension(std::make_shared<CounterExtensionConfig>(*this, Factory), viewSpec,
                              reader, subscription, handler, launched);
        if (launched)
            return true;
        job = LaunchExtension(std::make_shared<ResolveAttachConfig>(*this, Factory), viewSpec,
                              reader, subscription, handler, launched);
        return launched;
    } catch (const Common::Error& cause) {
        // Returning true keeps the caller from also asking the inner office, which would use the
        // same handler for a second completion.
        job = Async::ReportCompletion(LaunchFailure(cause), handler);
        return true;
    }
}

std::shared_ptr<Async::Job> ReferenceResolver::Subscribe(
    const Core::EntryPoint& entryPoint, const ViewSpec& viewSpec,
    const std::shared_ptr<ReportReader>& reader, std::unique_ptr<Subscription>& subscription,
    Async::ActionHandler& handler) {
    // This runs outside the try block of TryLaunchResolver, so an error raised here leaves the
    // method as an exception and does not reach the handler.
    const ViewSpec substituted = SubstituteTimeNow(viewSpec, Factory);
    std::shared_ptr<Async::Job> job;
    if (TryLaunchResolver(substituted, reader, &subscription, handler, job))
        return job;
    return Inner->Subscribe(entryPoint, substituted, reader, subscription, handler);
}

std::shared_ptr<Async::Job> ReferenceResolver::Report(const Core::EntryPoint& entryPoint,
                                                      const ViewSpec& viewSpec,
                                                      const std::shared_ptr<ReportReader>& reader,
                                                      Async::ActionHandler& handler) {
    const ViewSpec substituted = SubstituteTimeNow(viewSpec, Factory);
    std::shared_ptr<Async::Job> job;
    // The null slot makes the extended read a single report: no ExtensionSubscription is created.
    // When no clause is found, the inner office still gets the pattern with the times filled in.
    if (TryLaunchResolver(substituted, reader, nullptr, handler, job))
        return job;
    return Inner->Report(entryPoint, substituted, reader, handler);
}

}  // namespace Dml
