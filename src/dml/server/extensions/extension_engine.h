#pragma once
// Request extensions: clauses written into a read's pattern as the trait "Count" or
// "ResolveAttach" on a unit below the pattern root (the clause path). The reference resolver is
// the post office of a core's chain that finds them: it writes the request's time into the
// values marked "TimeNowOffset", and when a pattern carries clauses of one kind it answers the
// read itself through the extension starter (parent request first, then one child request per
// clause and parent) instead of passing it inward. Here: the interface each extension kind
// implements, the records an extension is launched with, and the resolver.
#include "dml/api/client_interfaces.h"
#include "por/unit/title.h"
#include "por/unit/unit_factory.h"

#include <memory>
#include <vector>

namespace Dml {

inline constexpr uint32_t ExtensionLaunchFailed = 0x00FC001E;

class ChildHolder;

// One clause: the unit path of the sub-unit carrying the clause trait, relative to the pattern
// root, and what the extension kind extracted there.
struct ExtensionClause {
    Common::String Path;
    std::shared_ptr<const Por::View::Unit> Clause;
};

// The clauses of one request, in the order their paths were found.
using ExtensionClauseList = std::vector<ExtensionClause>;

class ChildHolderFactory : public Common::NonCopyable {
public:
    virtual ~ChildHolderFactory() = default;
    // The per-parent holder of the kind, over the request's options, the holder's own copy of
    // the parent and the clause list.
    virtual std::shared_ptr<ChildHolder> CreateChildHolder(
        const std::shared_ptr<const Por::View::Unit>& options,
        const std::shared_ptr<Por::Construction::Unit>& parent,
        const std::shared_ptr<const ExtensionClauseList>& clauses) = 0;
};

// One extension kind.
class ExtensionConfig : public ChildHolderFactory {
public:
    virtual Por::Construction::UnitFactory& GetUnitFactory() = 0;
    // Where the extension sends its own parent and child requests.
    virtual PostOffice& GetPostOffice() = 0;
    // Whether the parent takes part for the clause.
    virtual bool AcceptsParent(const Por::View::Unit& parent, const ExtensionClause& clause) = 0;
    virtual Por::Title GetTraitName() const = 0;
    // What the clause at the path of the pattern copy means to this kind.
    virtual std::shared_ptr<Por::Construction::Unit> ExtractClause(
        const std::shared_ptr<Por::Construction::Unit>& pattern, const Common::String& path,
        Por::Construction::UnitFactory& factory) = 0;
};

// Keeps the trait name, the office and the factory (both by reference) and accepts every parent.
class BaseExtensionConfig : public ExtensionConfig {
public:
    BaseExtensionConfig(const Por::Title& traitName, PostOffice& office,
                        Por::Construction::UnitFactory& factory)
        : TraitName(traitName), Office(office), Factory(factory) {}

    Por::Construction::UnitFactory& GetUnitFactory() override { return Factory; }
    PostOffice& GetPostOffice() override { return Office; }
    bool AcceptsParent(const Por::View::Unit&, const ExtensionClause&) override { return true; }
    Por::Title GetTraitName() const override { return TraitName; }

private:
    const Por::Title TraitName;
    PostOffice& Office;
    Por::Construction::UnitFactory& Factory;
};

// What an extension is launched with; shared by the starter, the extension subscription and
// every child holder.
struct ExtensionRequest {
    std::shared_ptr<ExtensionConfig> Config;
    std::shared_ptr<const Por::View::Unit> Options;
    std::shared_ptr<const ExtensionClauseList> Clauses;

    // True when the configuration accepts the parent for every clause (asked in list order).
    bool AcceptsParent(const Por::View::Unit& parent) const;
    std::shared_ptr<ChildHolder> CreateChildHolder(
        const std::shared_ptr<Por::Construction::Unit>& parent) const;
};

// Takes the clause trait off the sub-unit at the path, then deletes every sub-unit along the
// path that is left without trait and property (never the root).
void RemoveExtensionTrait(Por::Construction::Unit& pattern, const Common::String& path,
                          const Por::Title& traitName);

class ReferenceResolver : public PostOffice {
public:
    // Takes the caller's inner office over; the factory must outlive the resolver.
    ReferenceResolver(std::unique_ptr<PostOffice> inner, Por::Construction::UnitFactory& factory);

    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint& entryPoint,
                                          const ViewSpec& viewSpec,
                                          const std::shared_ptr<ReportReader>& reader,
                                          std::unique_ptr<Subscription>& subscription,
                                          Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> Report(const Core::EntryPoint& entryPoint,
                                       const ViewSpec& viewSpec,
                                       const std::shared_ptr<ReportReader>& reader,
                                       Async::ActionHandler& handler) override;

    // The view spec with every int64 value below the root that carries an int64 "TimeNowOffset"
    // set to the request's time plus the offset (the trait removed). Without such a trait the
    // result shares the caller's units. Raises the POR errors of an unreadable path.
    static ViewSpec SubstituteTimeNow(const ViewSpec& viewSpec,
                                      Por::Construction::UnitFactory& factory);

    // Starts the extension of the configuration's kind when the pattern carries its clauses;
    // `launched` tells whether it did. A slot makes it a subscription.
    std::shared_ptr<Async::Job> LaunchExtension(const std::shared_ptr<ExtensionConfig>& config,
                                                const ViewSpec& viewSpec,
                                                const std::shared_ptr<ReportReader>& reader,
                                                std::unique_ptr<Subscription>* subscription,
                                                Async::ActionHandler& handler, bool& launched);

private:
    // "Count" first, then "ResolveAttach"; a failure completes the handler with 0x00FC001E.
    // False when the pattern carries neither.
    bool TryLaunchResolver(const ViewSpec& viewSpec, const std::shared_ptr<ReportReader>& reader,
                           std::unique_ptr<Subscription>* subscription,
                           Async::ActionHandler& handler, std::shared_ptr<Async::Job>& job);

    std::unique_ptr<PostOffice> Inner;
    Por::Construction::UnitFactory& Factory;
};

}  // namespace Dml
