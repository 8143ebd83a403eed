#pragma once
// The object-level failures every store reports with one code and one wording: an object not
// found, one that already exists, a write against a missing object, a patch that does not apply,
// a request matching more than one object, an object without identification. The builders only
// build: the caller throws or returns the value, and the raise site is the caller's tag. Every
// error answers the number parameter "TraceLevel" with 1. Building never throws for lack of
// memory (the shared fallback record stands in) and renders a missing unit as empty text.
// Stateless; callable from any thread on units nobody changes.
#include "common/error.h"
#include "common/guid.h"
#include "dml/api/view_spec.h"
#include "por/unit/const_unit.h"

#include <cstdint>

namespace Dml {

namespace ErrorCode {
inline constexpr uint32_t Callback = 0x00FC0001;  // also the legacy registry calls
inline constexpr uint32_t Identification = 0x00FC000A;
inline constexpr uint32_t ObjectNotFound = 0x00FC001B;
inline constexpr uint32_t AlreadyExists = 0x00FC0020;
inline constexpr uint32_t InvalidRequest = 0x00FC0023;
inline constexpr uint32_t MoreThanOneMatch = 0x00FC0026;
inline constexpr uint32_t UnproperUse = 0x00FC0031;  // a missing member of the data store
// A write that needs a time stamp above the highest one the stores' readers take.
inline constexpr uint32_t NoTimeStampLeft = 0x00FC0040;
inline constexpr uint32_t NullPointer = 0x00AC0003;
}  // namespace ErrorCode

// 0xFC001B "DML: An object with ID '{0}' cannot be found." with the key's text.
Common::Error MakeObjectNotFoundError(const Common::LineTag& tag, const Por::ConstUnit& key);
Common::Error MakeObjectNotFoundError(const Common::LineTag& tag, const Por::View::Unit& key);
// The same message with "multiple" for the ID: a read of several objects by identifier found fewer
// or more objects than identifiers.
Common::Error MakeMultipleObjectsNotFoundError(const Common::LineTag& tag);
// 0xFC0020 "DML: Object '{0}' already exists.".
Common::Error MakeObjectAlreadyExistsError(const Common::LineTag& tag, const Por::ConstUnit& key);
// 0xFC001B "DML: Trying to delete missing object.\nKey is '{0}'.".
Common::Error MakeDeleteMissingObjectError(const Common::LineTag& tag, const Por::ConstUnit& key);
// 0xFC001B naming the subject GUID (upper case, no braces), the key and the diff, one per line.
Common::Error MakeUpdateMissingObjectError(const Common::LineTag& tag, const Common::Guid& subject,
                                           const Por::ConstUnit& key, const Por::ConstUnit& diff);
// 0xFC001B "DML: Trying to update object with invalid patch.\nKey is '{0}'.\nDiff is '{1}'.".
Common::Error MakeInvalidPatchError(const Common::LineTag& tag, const Por::ConstUnit& key,
                                    const Por::ConstUnit& diff);
// 0xFC0026 "DML: Logic Error: More than one match found." then "\nPattern: " and the pattern's
// dump, "\nOptions: " and the options' dump (each empty when that unit is null).
Common::Error MakeMoreThanOneMatchError(const Common::LineTag& tag, const ViewSpec& viewSpec);
// 0xFC000A with the given message.
Common::Error MakeIdentificationError(const Common::String& message, const Common::LineTag& tag);

// 0xAC0003 "Pointer is null." (module 0x00AC): a unit that must be there is missing.
Common::Error MakeNullPointerError(const Common::LineTag& tag);

// The message of the key functions' identification error.
inline constexpr const char16_t* IdentificationNotFoundMessage =
    u"DML: Object identification cannot be found.";

}  // namespace Dml
