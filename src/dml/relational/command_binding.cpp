// Preparation of the statements a QueryCreator writes: the command is created on the caller's
// connection and every binding entry bound at its number less the dialect's base, converted
// from the column's POR value kind to the database's parameter type.
#include "common/error_text.h"
#include "db/data_connection.h"
#include "dml/relational/column_types.h"
#include "dml/relational/query_creator.h"
#include "dml/relational/relational_errors.h"
#include "por/unit/value_kind.h"
#include "serialize/por_deserializer.h"

#include <cctype>

namespace Dml::Relational {
namespace {

// An array entry is bound element by element unless its column keeps the array whole.
bool SpreadsArray(const BindValueNode& entry, const ColumnDesc& desc) {
    // Both the entry's mark and the value itself are tested, so an entry marked as an array whose
    // value is missing or of another kind goes to BindValueInternal as one value. Blob and
    // Serialized columns take one parameter for the whole array.
    return entry.IsArray && entry.Value.IsValid() && entry.Value.IsArray() &&
           desc.ValueType != Por::KindBlob && desc.Storage != StorageKind::Serialized;
}

// A missing or non-array value fails as a read of the wrong kind does.
uint64_t SerializedSize(const Por::ConstUnit& value) {
    // The size is read first to tell an empty array from one to join. The new error names the
    // value's path and keeps the reading's failure beneath it as the sub-error.
    try {
        return value.GetArraySize();
    } catch (const Common::Error& cause) {
        Common::Error error = Por::MakeFailedToConvertError(value.GetPath());
        error.SetSubError(cause);
        Common::ThrowError(error);
    }
}

// The elements of a Serialized column joined by "|"; each element is read as text.
Common::String JoinSerialized(const Por::ConstUnit& value) {
    // Elements "a", "b" and "c" give "a|b|c"; the separator goes before each element but the
    // first, so a single element is written alone.
    std::string joined;
    const uint64_t size = value.GetArraySize();
    for (uint64_t i = 0; i < size; ++i) {
        const Por::ConstUnit element = value.GetArrayIterator(static_cast<uint32_t>(i)).GetUnit();
        try {
            if (i > 0)
                joined += '|';
            joined += Por::Serialization::ReadRootString(element);
        } catch (const Common::Error& cause) {
            // The path gets the element's index, counted from 0: a third element that cannot be
            // read as text is reported as the array's path followed by "[2]".
            Common::Error error = Por::MakeFailedToConvertError(
                value.GetPath() + u"[" + Common::FromUtf8(std::to_string(i)) + u"]");
            error.SetSubError(cause);
            Common::ThrowError(error);
        }
    }
    return Common::FromUtf8(joined);
}

}  // namespace

// A positional dialect takes its parameters in the order they stand in the text, so text and
// bindings are both rewritten first; otherwise the text is used as written and arrays are spread
// while binding.
std::shared_ptr<Data::Command> QueryCreator::MakeCommand(Data::Connection& connection,
                                                         const std::string& text,
                                                         const BindValueList& bindings) const {
    if (Positional) {
        // Arrays are expanded before the renumbering because RenumberPlaceholders finds an entry
        // by its exact number: an array at 2 with three elements owns placeholders 2, 3 and 4, and
        // unexpanded only 2 would find its entry.
        const std::shared_ptr<BindValueList> expanded = ExpandArrayBindings(*this, bindings);
        auto [positionalText, positional] = RenumberPlaceholders(*this, text, *expanded);
        std::shared_ptr<Data::Command> command = connection.CreateCommand(positionalText);
        for (const BindValueNode& entry : *positional)
            BindValueInternal(*command, entry.Value, Schema->GetColumnDesc(entry.Path), entry,
                              entry.Number - ParameterBase);
        return command;
    }
    std::shared_ptr<Data::Command> command = connection.CreateCommand(text);
    for (const BindValueNode& entry : bindings) {
        const ColumnDesc& desc = Schema->GetColumnDesc(entry.Path);
        // With a base of 1, entry number 3 is bound at index 2. The subtraction is unsigned, so an
        // entry's number must not be below the base.
        const uint32_t index = entry.Number - ParameterBase;
        if (SpreadsArray(entry, desc))
            BindArrayInternal(*command, entry.Value, entry.Path, index);
        else
            BindValueInternal(*command, entry.Value, desc, entry, index);
    }
    return command;
}

void QueryCreator::BindArrayInternal(Data::Command& command, const Por::ConstUnit& value,
                                     const std::string& path, uint32_t index) const {
    // Taken as a copy because the kind is replaced below: with the array column's own kind
    // BindValueInternal would treat each element as an array, with the element kind it converts
    // each as a single value.
    ColumnDesc desc = Schema->GetColumnDesc(path);
    if (desc.ElementType != NoValueType)
        desc.ValueType = desc.ElementType;
    if (!value.IsValid() || !value.IsArray())
        Common::ThrowError(MakeWrongDataTypeError(COMMON_LINE_TAG, desc.ValueType, path));
    const BindValueNode plain;
    const uint64_t size = value.GetArraySize();
    // Elements take consecutive indexes from the array's own, so three elements at index 4 fill 4,
    // 5 and 6. The statement must have set aside as many numbers, or the elements would run into
    // the next entry's parameters.
    for (uint64_t i = 0; i < size; ++i)
        BindValueInternal(command, value.GetArrayIterator(static_cast<uint32_t>(i)).GetUnit(),
                          desc, plain, index + static_cast<uint32_t>(i));
}

void QueryCreator::BindValueInternal(Data::Command& command, const Por::ConstUnit& value,
                                     const ColumnDesc& desc, const BindValueNode& entry,
                                     uint32_t index) const {
    const int at = static_cast<int>(index);
    // Nil becomes NULL whatever the column's kind, before a conversion could refuse it. An entry
    // that carries a text goes on, since the composite case below binds that text in place of the
    // value.
    if (value.IsValid() && value.IsNil() && entry.Text.empty()) {
        command.BindNull(at);
        return;
    }
    // A composite or an array where the column keeps one plain value (a "Source" trait made of
    // properties, say) cannot be kept: said in the store's words, naming the property or trait
    // and the column, before anything is written.
    if (value.IsValid() && (value.IsComposite() || value.IsArray()) && entry.Text.empty() &&
        (desc.Storage == StorageKind::Plain || desc.Storage == StorageKind::Trait) &&
        desc.ValueType >= Por::KindBool && desc.ValueType <= Por::KindError)
        Common::ThrowError(MakeProtocolError(
            ErrorNotKept, COMMON_LINE_TAG,
            u"column '{0}' of table '{1}' keeps {2} values and cannot keep {3} of the object, "
            u"which is {4}",
            {desc.ColumnName, Schema->GetTableName(), MappedKindName(desc),
             desc.Storage == StorageKind::Trait
                 ? "trait '^" + entry.Path.substr(entry.Path.rfind('^') + 1) + "'"
                 : "property '" + entry.Path + "'",
             value.IsComposite() ? "a composite" : "an array"}));
    using Por::Util::GetValue;
    // The column's kind decides the parameter type, not the value's own; GetValue converts between
    // them.
    switch (desc.ValueType) {
    case Por::KindBool:
        command.BindBool(at, GetValue<bool>(value));
        return;
    case Por::KindUInt8:
        command.BindInt32(at, GetValue<uint8_t>(value));
        return;
    case Por::KindInt8:
        command.BindInt32(at, GetValue<int8_t>(value));
        return;
    case Por::KindUInt16:
        command.BindInt32(at, GetValue<uint16_t>(value));
        return;
    case Por::KindInt16:
        command.BindInt32(at, GetValue<int16_t>(value));
        return;
    // Bound in 64 bits, as the upper half of the range, up to 4294967295, does not fit a signed
    // 32-bit parameter.
    case Por::KindUInt32:
        command.BindInt64(at, static_cast<int64_t>(GetValue<uint32_t>(value)));
        return;
    case Por::KindInt32:
        command.BindInt32(at, GetValue<int32_t>(value));
        return;
    // The parameter is signed, so the bits are kept and not the number: 18446744073709551615 is
    // bound as -1. A read has to cast back to unsigned, and the database orders values from 2^63
    // up below zero.
    case Por::KindUInt64:
        command.BindInt64(at, static_cast<int64_t>(GetValue<uint64_t>(value)));
        return;
    case Por::KindInt64:
        command.BindInt64(at, GetValue<int64_t>(value));
        return;
    case Por::KindDouble:
        command.BindDouble(at, GetValue<double>(value));
        return;
    case Por::KindBlob:
        if (!value.IsValid()) {
            command.BindNull(at);
        } else if (desc.Storage == StorageKind::Binary) {
            std::vector<uint8_t> blob;
            value.WriteBlob(blob);
            command.BindRawData(at, blob);
        } else {
            command.BindRawData(at, GetValue<Por::Blob>(value));
        }
        return;
    case Por::KindGuid:
        command.BindGuid(at, GetValue<Common::Guid>(value));
        return;
    case Por::KindString:
        command.BindString(at, GetValue<Common::String>(value));
        return;
    case Por::KindError: {
        const Common::Error error = GetValue<Common::Error>(value);
        uint32_t size = 0;
        // The packed bytes are an array owned here, released when the case ends, after the bind
        // call.
        std::unique_ptr<uint8_t[]> packed(Common::SerializeError(error, size));
        command.BindRawData(at, packed.get(), static_cast<int>(size));
        return;
    }
    case Por::KindArray:
        if (desc.Storage == StorageKind::Serialized) {
            // An empty array is bound as NULL and not as an empty text, which is what an array of
            // one empty element joins to.
            if (SerializedSize(value) == 0)
                command.BindNull(at);
            else
                command.BindString(at, JoinSerialized(value));
            return;
        }
        [[fallthrough]];
    case Por::KindComposite:
        // The entry's text comes first, then a value that is already a string; anything else, a
        // missing value included, is bound as NULL without an error.
        if (!entry.Text.empty())
            command.BindString(at, Common::FromUtf8(entry.Text));
        else if (value.IsValid() && value.GetValueType() == Por::KindString)
            command.BindString(at, GetValue<Common::String>(value));
        else
            command.BindNull(at);
        return;
    default:
        // The throw leaves MakeCommand, so a command with only some of its parameters bound is not
        // handed out.
        Common::ThrowError(MakeWrongDataTypeError(COMMON_LINE_TAG, desc.ValueType, desc.ColumnName));
    }
}

// Rewrites the list so that each entry stands for one placeholder, keeping the order. An array
// entry numbered 2 with three elements becomes entries 2, 3 and 4; an empty array leaves no entry.
std::shared_ptr<BindValueList> ExpandArrayBindings(const QueryCreator& creator,
                                                   const BindValueList& bindings) {
    auto expanded = std::make_shared<BindValueList>();
    for (const BindValueNode& entry : bindings) {
        const ColumnDesc& desc = creator.GetSchema().GetColumnDesc(entry.Path);
        if (!SpreadsArray(entry, desc)) {
            expanded->push_back(entry);
            continue;
        }
        const uint64_t size = entry.Value.GetArraySize();
        for (uint64_t i = 0; i < size; ++i)
            expanded->push_back(BindValueNode{
                // Each element keeps the array's path, by which MakeCommand looks up its column,
                // and is no longer marked as an array.
                std::string(), entry.Path,
                entry.Value.GetArrayIterator(static_cast<uint32_t>(i)).GetUnit(),
                entry.Number + static_cast<uint32_t>(i), false});
    }
    return expanded;
}

// Walks the text once, leaving each marker bare and listing the entries in the order their
// placeholders appear. With marker "?", "a = ?2 AND b = ?1" becomes "a = ?  AND b = ? ", the old
// entry 2 now numbered 1 and the old entry 1 numbered 2.
std::pair<std::string, std::shared_ptr<BindValueList>> RenumberPlaceholders(
    const QueryCreator& creator, const std::string& text, const BindValueList& bindings) {
    auto positional = std::make_shared<BindValueList>();
    if (bindings.empty() || text.empty())
        return {text, positional};
    std::string rewritten = text;
    const char marker = creator.GetMarker();
    uint32_t next = 1;
    size_t at = 0;
    while (at < rewritten.size()) {
        if (rewritten[at] != marker) {
            ++at;
            continue;
        }
        ++at;
        uint64_t number = 0;
        while (at < rewritten.size() && std::isdigit(static_cast<unsigned char>(rewritten[at]))) {
            // The cap also prevents overflow: from 4294967296 a further digit gives at most
            // 42949672969, which is capped again, while the loop goes on to blank the rest of the
            // run.
            number = number * 10 + static_cast<uint64_t>(rewritten[at] - '0');
            // A run too long for a parameter number matches no entry.
            if (number > UINT32_MAX)
                number = uint64_t(UINT32_MAX) + 1;
            // Blanked and not erased, so the text keeps its length and the scan position stays
            // right.
            rewritten[at] = ' ';
            ++at;
        }
        for (const BindValueNode& entry : bindings) {
            if (entry.Number == number) {
                // Copied and not moved out, as the same number may stand in the text again: "?1"
                // used twice yields two entries with the same value, numbered 1 and 2.
                BindValueNode copy = entry;
                copy.Number = next++;
                positional->push_back(std::move(copy));
                break;
            }
        }
    }
    return {rewritten, positional};
}

}  // namespace Dml::Relational
