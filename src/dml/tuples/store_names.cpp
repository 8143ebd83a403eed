/*
 * Builds the table, index and command names of a store by putting one prefix before fixed names.
 * Each constructor checks the prefix while initializing its first part, so a bad prefix throws
 * before any name is joined and no object results. TupleStoreNames bundles the v1, v2 and command
 * records made from the same prefix.
 */
#include "dml/tuples/store_names.h"

#include "common/error.h"
#include "common/format.h"

namespace Dml {

namespace {

bool IsTablePrefixCharacter(char c) {
    // Explicit ranges do not depend on the locale, and bytes of non-ASCII characters fail them
    // whether char is signed or not.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Validates before any name is built, so a record never holds an unchecked prefix.
const std::string& CheckedTablePrefix(const std::string& prefix) {
    ValidateTablePrefix(prefix);
    return prefix;
}

}  // namespace

void ValidateTablePrefix(const std::string& prefix) {
    // An empty prefix skips the loop and passes. "X_" passes too, while "X-" throws at the dash
    // with the whole prefix in the message.
    for (char c : prefix) {
        if (!IsTablePrefixCharacter(c))
            throw Common::MakeTraceLevelError(
                0x00FC0001,
                Common::FormatPlaceholders(
                    Common::LocalizeMessage(u"DML: Table prefix '{0}' is not valid."), prefix),
                1, COMMON_LINE_TAG);
    }
}

V1TableNames::V1TableNames(const std::string& prefix)
    : Prefix(CheckedTablePrefix(prefix)),
      BusinessObjects(prefix + "BusinessObjects"),
      TupleSPOIndex(prefix + "TupleSPOIndex"),
      TuplePOSIndex(prefix + "TuplePOSIndex"),
      BusinessObjectImage(prefix + "BusinessObjectImage"),
      ImageIndex(prefix + "ImageIndex") {}

V2TableNames::V2TableNames(const std::string& prefix)
    : Prefix(CheckedTablePrefix(prefix)),
      Predicate(prefix + "Predicate"),
      PredicateVI(prefix + "PredicateVI"),
      PredicateIV(prefix + "PredicateIV"),
      Subject(prefix + "Subject"),
      SubjectVI(prefix + "SubjectVI"),
      SubjectIV(prefix + "SubjectIV"),
      NormTuple(prefix + "NormTuple"),
      NormTupleSP(prefix + "NormTupleSP"),
      NormTupleP(prefix + "NormTupleP"),
      IndexedTuple(prefix + "IndexedTuple"),
      IndexedTupleSPO(prefix + "IndexedTupleSPO"),
      IndexedTuplePOS(prefix + "IndexedTuplePOS") {}

// The base is constructed first and checks the prefix, so no check is repeated here.
V2CommandNames::V2CommandNames(const std::string& prefix)
    : V2TableNames(prefix),
      InsertPredicate(prefix + "InsertPredicate"),
      InsertSubject(prefix + "InsertSubject"),
      DeleteSubject(prefix + "DeleteSubject"),
      InsertTuple(prefix + "InsertTuple"),
      UpdateTuple(prefix + "UpdateTuple"),
      DeleteTuple(prefix + "DeleteTuple") {}

TupleStoreNames::TupleStoreNames(const std::string& prefix)
    : Prefix(CheckedTablePrefix(prefix)), V1Names(prefix), V2Names(prefix), Commands(prefix) {}

}  // namespace Dml
