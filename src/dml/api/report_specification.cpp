/*
 * Builds a read request from its pattern and options, answers questions about the options, and
 * derives keys, relaxed requests and error records from it. The constructors fill the handles
 * first and take the views from them. The option accessors test the options view for null before
 * using it, so a request without options gets defaults, not failures. The functions that change a
 * pattern work on a copy and leave the request they were given as it was.
 */
#include "dml/api/report_specification.h"

#include "common/format.h"
#include "dml/api/errors.h"
#include "dml/api/object_key.h"
#include "dml/api/options_accessors.h"
#include "por/utilities/property_trait_utils.h"

namespace Dml {

namespace {

// The options' u32 at the name, or the fallback when the presence test fails; any failure of
// the read becomes 0xFA0018 naming the option's path, the failure attached.
uint32_t ReadCountOption(const Por::ConstUnit& options, bool present, const Por::Title& name,
                         uint32_t fallback) {
    // Returning here keeps the property from being looked up in options that are empty or lack the
    // name, so absence is no error.
    if (!present)
        return fallback;
    return Por::Util::GetValue<uint32_t>(options.GetProperty(name));
}

}  // namespace

// Members are initialised in the order the class declares them, so the handles must stay declared
// before the views that are read from them. A null options pointer selects a default handle
// instead of one built over null.
ReportSpecification::ReportSpecification(const ViewSpec& viewSpec)
    : Pattern(viewSpec.Pattern),
      Options(viewSpec.Options ? Por::ConstUnit(viewSpec.Options) : Por::ConstUnit()),
      PatternView(Pattern.ShareUnit()),
      OptionsView(Options.ShareUnit()),
      Excluded(std::make_shared<ExcludedObjects>()) {}

// Options and its view keep their defaults, so the Boolean accessors give false and the offset is
// 0. The view comes from the member because the parameter has been moved from.
ReportSpecification::ReportSpecification(std::shared_ptr<const Por::View::Unit> pattern)
    : Pattern(std::move(pattern)),
      PatternView(Pattern.ShareUnit()),
      Excluded(std::make_shared<ExcludedObjects>()) {}

ReportSpecification::ReportSpecification(const Por::ConstUnit& pattern,
                                         const Por::ConstUnit& options)
    : Pattern(pattern),
      Options(options),
      PatternView(Pattern.ShareUnit()),
      OptionsView(Options.ShareUnit()),
      Excluded(std::make_shared<ExcludedObjects>()) {}

bool ReportSpecification::HasSortingOptions() const {
    // The null test must come first, as the view is dereferenced right after it; the accessors
    // below rely on the same order.
    return OptionsView && Query::HasSortingOptions(*OptionsView);
}

bool ReportSpecification::HasLimitOptions() const {
    return OptionsView && Query::HasLimitOptions(*OptionsView);
}

bool ReportSpecification::GetReverseReportOrder() const {
    return OptionsView && Query::GetReverseReportOrder(*OptionsView);
}

bool ReportSpecification::HasCounter() const {
    return OptionsView && Query::HasCounter(*OptionsView);
}

uint32_t ReportSpecification::GetOffset() const {
    // Options holding an offset of 20 give 20, and options without one give 0.
    return ReadCountOption(Options, OptionsView && Query::HasOffsetOptions(*OptionsView),
                           Query::OptionNames::OffsetOptions, 0);
}

uint32_t ReportSpecification::GetLimit() const {
    // The fallback is the largest u32, 4294967295. A stored limit of that value looks the same as
    // none, so use HasLimitOptions to tell them apart.
    return ReadCountOption(Options, HasLimitOptions(), Query::OptionNames::LimitOptions,
                           0xFFFFFFFFu);
}

bool IsObjectIdPattern(const Por::ConstUnit& pattern) {
    // Validity is checked before the unit is fetched, so an empty pattern simply gives false.
    return pattern.IsValid() && Por::Util::HasTrait(pattern.GetUnit(), KeyNames::ObjectID);
}

Por::ConstUnit GetKeyFromObjectIdPattern(const Por::ConstUnit& pattern) {
    if (!IsObjectIdPattern(pattern))
        return FindObjectKey(pattern);
    // The trait is removed from a copy because the pattern may be shared with a running request.
    // The check above has shown that the pattern resolves.
    Por::Unit key(pattern);
    Por::Util::RemoveTrait(*key.ShareUnit(), KeyNames::ObjectID);
    return key;
}

std::pair<ReportSpecification, uint32_t> RelaxReportSpecification(
    const ReportSpecification& specification, const std::vector<Por::Title>& traitNames) {
    Por::Unit pattern(specification.GetPattern());
    uint32_t removed = 0;
    // A pattern that does not resolve has no root to work on; nothing is removed and the count
    // stays 0.
    if (std::shared_ptr<Por::Construction::Unit> root = pattern.ShareUnit()) {
        // With names A and B, where A occurs at the root and in one child and B occurs once, the
        // sum is 2 + 1 = 3. A name listed twice adds nothing the second time.
        for (const Por::Title& name : traitNames)
            removed += Por::Util::RemoveTraitRecursively(*root, name);
    }
    Por::Unit options(specification.GetOptions());
    // Exclusions made on the source do not carry over; a caller that needs them must add them to
    // the new set.
    return {ReportSpecification(pattern, options), removed};
}

Common::Error MakeInvalidRequestError(const ReportSpecification& specification,
                                      const Common::LineTag& tag, const Common::Error& cause) {
    // The two dumps and the formatted text need memory, so they are built inside the try.
    try {
        const Por::ConstUnit options = specification.GetOptions();
        Common::Error error = Common::MakeTraceLevelError(
            ErrorCode::InvalidRequest,
            Common::FormatPlaceholders(
                Common::LocalizeMessage(
                    u"DML: The request specification '{0}' with options '{1}' is invalid."),
                specification.GetPattern().ToText(),
                options.IsValid() ? options.ToText() : Common::String(u"---")),
            1, tag);
        error.SetSubError(cause);
        return error;
    } catch (const std::bad_alloc&) {
        // No memory for the texts: the fallback record carries the cause instead.
        Common::Error error(Common::ErrorInfo::GetFallback());
        error.SetSubError(cause);
        return error;
    }
}

}  // namespace Dml
