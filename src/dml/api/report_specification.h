#pragma once
// Dml::ReportSpecification is a read request as stores, query builders and views work on it: the
// pattern selecting the objects, the request options unit (empty when the request has none), views
// of both taken once at construction, and a set of object GUIDs to leave out. Copies share the
// units and the excluded set (an object excluded through one copy is excluded in all); every
// constructor starts a new empty set. The accessors read the few options every store honours.
// Not synchronised: copies sharing the set are used by one thread at a time.
#include "common/guid.h"
#include "dml/api/view_spec.h"
#include "por/unit/mutable_unit.h"

#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace Dml {

class ReportSpecification {
public:
    using ExcludedObjects = std::set<Common::Guid>;

    // Handles over the view spec's two shared units (no options: an empty handle).
    explicit ReportSpecification(const ViewSpec& viewSpec);
    // A request without options.
    explicit ReportSpecification(std::shared_ptr<const Por::View::Unit> pattern);
    ReportSpecification(const Por::ConstUnit& pattern, const Por::ConstUnit& options);

    Por::ConstUnit GetPattern() const { return Pattern; }
    Por::ConstUnit GetOptions() const { return Options; }
    const std::shared_ptr<const Por::View::Unit>& GetPatternView() const { return PatternView; }
    // Null when the options do not resolve.
    const std::shared_ptr<const Por::View::Unit>& GetOptionsView() const { return OptionsView; }
    ViewSpec GetViewSpec() const { return ViewSpec{PatternView, OptionsView}; }

    bool HasExcludedObjects() const { return !Excluded->empty(); }
    const std::shared_ptr<ExcludedObjects>& GetExcludedObjects() const { return Excluded; }

    // Each false when the options do not resolve, else the options reader of the same name
    // (the Boolean ones raise the type mismatch for another kind).
    bool HasSortingOptions() const;
    bool HasLimitOptions() const;
    bool GetReverseReportOrder() const;
    bool HasCounter() const;
    // "OffsetOptions" (0 when absent) and "LimitOptions" (0xFFFFFFFF when absent); a value that
    // is not a u32 raises 0xFA0018 "Failed to convert unit at '{0}'" with the read's error as
    // its cause.
    uint32_t GetOffset() const;
    uint32_t GetLimit() const;

private:
    // Declared so that destruction releases the set, the views, then the handles.
    Por::ConstUnit Pattern;
    Por::ConstUnit Options;
    std::shared_ptr<const Por::View::Unit> PatternView;
    std::shared_ptr<const Por::View::Unit> OptionsView;
    std::shared_ptr<ExcludedObjects> Excluded;
};

// The pattern's root carries "ObjectID".
bool IsObjectIdPattern(const Por::ConstUnit& pattern);
// For an "ObjectID" pattern, a copy without that root trait (traits below stay); for any other
// pattern, the key FindObjectKey finds in it (raising 0xFC000A when it has none).
Por::ConstUnit GetKeyFromObjectIdPattern(const Por::ConstUnit& pattern);

// A specification over copies of the pattern, with every trait of the given names removed at
// every level, and of the options; a new empty excluded set. The count is the number of traits
// removed.
std::pair<ReportSpecification, uint32_t> RelaxReportSpecification(
    const ReportSpecification& specification, const std::vector<Por::Title>& traitNames);

// 0xFC0023 "DML: The request specification '{0}' with options '{1}' is invalid." with the dumps
// of the pattern and of the options ("---" when they do not resolve), the cause attached. Never
// throws; the fallback record stands in when memory runs out.
Common::Error MakeInvalidRequestError(const ReportSpecification& specification,
                                      const Common::LineTag& tag, const Common::Error& cause);

}  // namespace Dml
