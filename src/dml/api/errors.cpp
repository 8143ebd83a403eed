/*
 * Each builder renders its keys, GUIDs or units as text, puts them into a localized template and
 * passes code, message and tag to BuildDmlError. That helper is the one place where the trace
 * level is set. Localization comes before the placeholders are filled, so the template is looked
 * up by its constant text and not by a message that already holds a key.
 */
#include "dml/api/errors.h"

#include "common/format.h"
#include "por/utilities/unit_printer.h"

namespace Dml {

namespace {

Common::Error BuildDmlError(uint32_t code, const Common::String& message,
                            const Common::LineTag& tag) {
    // The literal 1 is the trace level; changing it here changes it for every error built in this
    // namespace.
    return Common::MakeTraceLevelError(code, message, 1, tag);
}

Common::String SubjectGuidText(const Common::Guid& guid) {
    return Common::FromUtf8(Common::GuidToText(guid));
}

Common::String DumpUnitOrEmpty(const std::shared_ptr<const Por::View::Unit>& unit) {
    return unit ? Por::Util::UnitToString(*unit) : Common::String();
}

}  // namespace

Common::Error MakeObjectNotFoundError(const Common::LineTag& tag, const Por::ConstUnit& key) {
    return BuildDmlError(
        ErrorCode::ObjectNotFound,
        Common::FormatPlaceholders(
            Common::LocalizeMessage(u"DML: An object with ID '{0}' cannot be found."),
            key.ToText()),
        tag);
}

// A view has no handle to call ToText on, so UnitToString renders it; code and template match the
// ConstUnit overload.
Common::Error MakeObjectNotFoundError(const Common::LineTag& tag, const Por::View::Unit& key) {
    return BuildDmlError(
        ErrorCode::ObjectNotFound,
        Common::FormatPlaceholders(
            Common::LocalizeMessage(u"DML: An object with ID '{0}' cannot be found."),
            Por::Util::UnitToString(key)),
        tag);
}

Common::Error MakeMultipleObjectsNotFoundError(const Common::LineTag& tag) {
    return BuildDmlError(
        ErrorCode::ObjectNotFound,
        Common::FormatPlaceholders(
            Common::LocalizeMessage(u"DML: An object with ID '{0}' cannot be found."),
            Common::String(u"multiple")),
        tag);
}

Common::Error MakeObjectAlreadyExistsError(const Common::LineTag& tag, const Por::ConstUnit& key) {
    return BuildDmlError(
        ErrorCode::AlreadyExists,
        Common::FormatPlaceholders(Common::LocalizeMessage(u"DML: Object '{0}' already exists."),
                                   key.ToText()),
        tag);
}

// Shares its code with the failed read, so a caller that tests only GetCode cannot tell the two
// apart; the message does.
Common::Error MakeDeleteMissingObjectError(const Common::LineTag& tag, const Por::ConstUnit& key) {
    return BuildDmlError(
        ErrorCode::ObjectNotFound,
        Common::FormatPlaceholders(
            Common::LocalizeMessage(u"DML: Trying to delete missing object.\nKey is '{0}'."),
            key.ToText()),
        tag);
}

// The arguments follow the placeholder numbers: subject fills {0}, key {1} and diff {2}.
// Reordering them would mislabel the values without any compile error, since all three are strings
// by then.
Common::Error MakeUpdateMissingObjectError(const Common::LineTag& tag, const Common::Guid& subject,
                                           const Por::ConstUnit& key, const Por::ConstUnit& diff) {
    return BuildDmlError(
        ErrorCode::ObjectNotFound,
        Common::FormatPlaceholders(
            Common::LocalizeMessage(u"DML: Trying to update missing object.\nSubject is "
                                    u"'{0}'\nKey is '{1}'.\nDiff is '{2}'."),
            SubjectGuidText(subject), key.ToText(), diff.ToText()),
        tag);
}

// The code is ObjectNotFound here too, so code that handles a missing object by its code also
// receives invalid patches.
Common::Error MakeInvalidPatchError(const Common::LineTag& tag, const Por::ConstUnit& key,
                                    const Por::ConstUnit& diff) {
    return BuildDmlError(ErrorCode::ObjectNotFound,
                         Common::FormatPlaceholders(
                             Common::LocalizeMessage(u"DML: Trying to update object with invalid "
                                                     u"patch.\nKey is '{0}'.\nDiff is '{1}'."),
                             key.ToText(), diff.ToText()),
                         tag);
}

Common::Error MakeMoreThanOneMatchError(const Common::LineTag& tag, const ViewSpec& viewSpec) {
    Common::String message =
        Common::LocalizeMessage(u"DML: Logic Error: More than one match found.");
    // The second part is formatted on its own, so its numbering starts again at {0}. Both labels
    // appear even when a unit is null, because DumpUnitOrEmpty then gives empty text.
    message += Common::FormatPlaceholders(Common::LocalizeMessage(u"\nPattern: {0}\nOptions: {1}"),
                                          DumpUnitOrEmpty(viewSpec.Pattern),
                                          DumpUnitOrEmpty(viewSpec.Options));
    return BuildDmlError(ErrorCode::MoreThanOneMatch, message, tag);
}

// The message is used as given, with no localization or placeholder filling, so the caller passes
// finished text.
Common::Error MakeIdentificationError(const Common::String& message, const Common::LineTag& tag) {
    return BuildDmlError(ErrorCode::Identification, message, tag);
}

Common::Error MakeNullPointerError(const Common::LineTag& tag) {
    return BuildDmlError(ErrorCode::NullPointer, Common::LocalizeMessage(u"Pointer is null."), tag);
}

}  // namespace Dml
