#pragma once
// The names of every table, index and command of one tuple store: the store's table prefix
// followed by a fixed name ("X_" gives X_NumericTuple); the default store has the empty prefix.
// The prefix reaches SQL texts and schema scripts unquoted, so a names record is only made for a
// prefix of ASCII letters, digits and "_" (anything else throws 0x00FC0001 "DML: Table prefix
// '{0}' is not valid."). Records are plain values that never change once built; any thread.
#include <string>

namespace Dml {

// Throws the invalid-prefix error unless every character is an ASCII letter, digit or "_".
void ValidateTablePrefix(const std::string& prefix);

// The tables and indexes of the v1 stores.
struct V1TableNames {
    explicit V1TableNames(const std::string& prefix);

    const std::string& GetPrefix() const { return Prefix; }

    std::string Prefix;
    std::string BusinessObjects;
    std::string TupleSPOIndex;
    std::string TuplePOSIndex;
    std::string BusinessObjectImage;
    std::string ImageIndex;
};

// The tables and indexes of the stores with identifier tables (SQLite v2, PostgreSQL). The
// numeric and string tuple tables are not members: their users append "NumericTuple" and
// "StringTuple" to the prefix.
struct V2TableNames {
    explicit V2TableNames(const std::string& prefix);

    const std::string& GetPrefix() const { return Prefix; }

    std::string Prefix;
    std::string Predicate;
    std::string PredicateVI;
    std::string PredicateIV;
    std::string Subject;
    std::string SubjectVI;
    std::string SubjectIV;
    std::string NormTuple;
    std::string NormTupleSP;
    std::string NormTupleP;
    std::string IndexedTuple;
    std::string IndexedTupleSPO;
    std::string IndexedTuplePOS;
};

// The v2 names and the prefixed names of the v2 commands.
struct V2CommandNames : V2TableNames {
    explicit V2CommandNames(const std::string& prefix);

    std::string InsertPredicate;
    std::string InsertSubject;
    std::string DeleteSubject;
    std::string InsertTuple;
    std::string UpdateTuple;
    std::string DeleteTuple;
};

class TupleStoreNames {
public:
    // Throws the invalid-prefix error.
    explicit TupleStoreNames(const std::string& prefix);

    const std::string& GetPrefix() const { return Prefix; }
    const V1TableNames& GetV1Names() const { return V1Names; }
    const V2TableNames& GetV2Names() const { return V2Names; }
    const V2CommandNames& GetCommands() const { return Commands; }

    const std::string& GetBusinessObjects() const { return V1Names.BusinessObjects; }
    const std::string& GetTupleSPOIndex() const { return V1Names.TupleSPOIndex; }
    const std::string& GetTuplePOSIndex() const { return V1Names.TuplePOSIndex; }
    const std::string& GetBusinessObjectImage() const { return V1Names.BusinessObjectImage; }
    const std::string& GetImageIndex() const { return V1Names.ImageIndex; }
    const std::string& GetPredicate() const { return V2Names.Predicate; }
    const std::string& GetSubject() const { return V2Names.Subject; }
    const std::string& GetNormTuple() const { return V2Names.NormTuple; }
    const std::string& GetIndexedTuple() const { return V2Names.IndexedTuple; }

private:
    std::string Prefix;
    V1TableNames V1Names;
    V2TableNames V2Names;
    V2CommandNames Commands;
};

}  // namespace Dml
