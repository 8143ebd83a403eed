/*
 * Holds one set of facts in memory and renders it as SQL scripts for two storage layouts, so that
 * the same query can be checked against both. Objects() supplies the facts, RegisterIds gives
 * subjects and paths their numbers in the recipient, and IdTablesSql then writes rows with those
 * numbers. RegisterIds therefore has to run first, on the same objects. The v1 script needs no
 * recipient, because it stores subjects and paths as text.
 */
#pragma once
// A small set of objects stored as tuple rows for the query tests: the same facts written as the
// tables of a store with ids (NormTuple, NumericTuple with hashes, StringTuple) and as the v1
// table BusinessObjects, as SQL text that the sqlite3 program (or psql) runs. Names holding "."
// and "^" and characters beyond U+00FF are among them, so the two path forms differ.
#include "common/guid.h"
#include "common/string.h"
#include "dml/tuples/tuple_query.h"
#include "query_test_recipient.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace TupleQueryTest {

// The separator stands in front of the name, so a path begins with one: {'^', "Is"} is spelled
// "^Is".
struct Segment {
    char Separator;  // '.' or '^'
    std::string Name;
};

// One fact is one tuple row. An array has no row of its own: its items are several facts with the
// same path and an item type, 31 for the strings in Tags and 20 for the bytes in Codes.
struct Fact {
    std::vector<Segment> Path;
    uint32_t ValueType;
    std::string Value;  // the NormTuple text (UTF-8)
};

struct StoredObject {
    Common::Guid Guid;
    std::vector<Fact> Facts;
};

// The index goes into Data1 and is also added to each of the last eight bytes: index 2 gives Data1
// 0x51D00002 and the bytes 02, 12, 22 up to 72. Data1 alone keeps the GUIDs distinct, and index 99
// still fits the last byte (0x70 + 99 = 211).
inline Common::Guid ObjectGuid(int index) {
    Common::Guid guid{};
    guid.Data1 = 0x51D00000u + static_cast<uint32_t>(index);
    guid.Data2 = 0xA1B2;
    guid.Data3 = 0x4C3D;
    for (int i = 0; i < 8; ++i)
        guid.Data4[i] = static_cast<uint8_t>(0x10 * i + index);
    return guid;
}

// The offset of 50 keeps the values of the Id property apart from the GUIDs of the objects
// themselves, so a query that mixed up the two would find nothing.
inline std::string GuidValue(int index) { return Common::GuidToText(ObjectGuid(index + 50)); }

// A property path of one or more names.
inline std::vector<Segment> Prop(std::initializer_list<const char*> names) {
    // Each argument is one whole name: {"Info", "Host"} makes two segments, whereas {"a.b"} makes
    // a single one with a dot inside.
    std::vector<Segment> path;
    for (const char* name : names)
        path.push_back({'.', name});
    return path;
}

inline std::vector<StoredObject> Objects() {
    const std::vector<Segment> is{{'^', "Is"}};
    auto object = [](int index, std::vector<Fact> facts) {
        return StoredObject{ObjectGuid(index), std::move(facts)};
    };
    // An object's position must equal the index passed to it, because subject ids are given by
    // position and the tests look GUIDs up by index. Literals are split before a digit since a hex
    // escape takes in every hex digit that follows: "\x8d0" would be read as one escape.
    return {
        object(0, {{is, 13, "Machine"},
                   {Prop({"Name"}), 13, "alpha"},
                   {Prop({"Size"}), 7, "5"},
                   {Prop({"Id"}), 12, GuidValue(0)},
                   {Prop({"Ratio"}), 10, "0.5"},
                   {Prop({"DmlTimeStamp"}), 8, "10"},
                   {Prop({"Tags"}), 31, "red"},
                   {Prop({"Tags"}), 31, "blue"},
                   {Prop({"Codes"}), 20, "1"},
                   {Prop({"Codes"}), 20, "2"},
                   {Prop({"Info", "Host"}), 13, "h1"},
                   {Prop({"a.b"}), 13, "dot0"},
                   {Prop({"x^y"}), 13, "roof0"},
                   {Prop({"\xe5\x90\x8d\xe5\x89\x8d"}), 13, "\xe5\x90\x8d" "0"},
                   {Prop({"Flag"}), 1, "1"}}),
        object(1, {{is, 13, "Machine"},
                   {Prop({"Name"}), 13, "beta"},
                   {Prop({"Size"}), 7, "15"},
                   {Prop({"Id"}), 12, GuidValue(1)},
                   {Prop({"Ratio"}), 10, "1.5"},
                   {Prop({"DmlTimeStamp"}), 8, "20"},
                   {Prop({"Tags"}), 31, "green"},
                   {Prop({"Codes"}), 20, "3"},
                   {Prop({"Info", "Host"}), 13, "h2"},
                   {Prop({"a.b"}), 13, "dot1"},
                   {Prop({"\xe5\x90\x8d\xe5\x89\x8d"}), 13, "\xc3\xbcn\xc3\xaf"},
                   {Prop({"Flag"}), 1, "0"}}),
        object(2, {{is, 13, "Group"},
                   {Prop({"Name"}), 13, "gamma"},
                   {Prop({"Size"}), 7, "25"},
                   {Prop({"Id"}), 12, GuidValue(2)},
                   {Prop({"Ratio"}), 10, "2.5"},
                   {Prop({"DmlTimeStamp"}), 8, "30"},
                   {Prop({"Tags"}), 31, "red"},
                   {Prop({"Codes"}), 20, "4"},
                   {Prop({"Codes"}), 20, "5"},
                   {Prop({"Info", "Host"}), 13, "h1"},
                   {Prop({"x^y"}), 13, "roof2"}}),
        object(3, {{is, 13, "Machine"},
                   {Prop({"Name"}), 13, "Alphabet"},
                   {Prop({"Size"}), 7, "35"},
                   {Prop({"DmlTimeStamp"}), 8, "40"},
                   {Prop({"Info", "Host"}), 13, "h3"},
                   {Prop({"\xe5\x90\x8d\xe5\x89\x8d"}), 13, "\xe5\x90\x8d" "3"}}),
        object(4, {{is, 13, "Group"},
                   {Prop({"Name"}), 13, "delta"},
                   {Prop({"Size"}), 7, "-5"},
                   {Prop({"Id"}), 12, GuidValue(4)},
                   {Prop({"Ratio"}), 10, "10.25"},
                   {Prop({"DmlTimeStamp"}), 8, "50"}}),
        object(5, {{is, 13, "Machine"},
                   {Prop({"Name"}), 13, "O'Brien"},
                   {Prop({"Size"}), 7, "100"},
                   {Prop({"DmlTimeStamp"}), 8, "60"},
                   {Prop({"Info", "Host"}), 13, "h10"}}),
    };
}

// The path as the tables with ids spell it ("&dot;", "&roof;" inside names) or as the v1 table
// does (separators inside names doubled).
inline std::string PathText(const std::vector<Segment>& path, bool ids) {
    std::string text;
    for (const Segment& segment : path) {
        text += segment.Separator;
        // Going byte by byte is enough for UTF-8, as no byte of a multi-byte character equals "."
        // or "^". The name "a.b" becomes ".a&dot;b" with ids and ".a..b" without.
        for (char c : segment.Name) {
            if (ids && c == '.')
                text += "&dot;";
            else if (ids && c == '^')
                text += "&roof;";
            else if (!ids && (c == '.' || c == '^'))
                text += std::string(2, c);
            else
                text += c;
        }
    }
    return text;
}

// Doubles apostrophes, the SQL escape inside a literal: O'Brien becomes 'O''Brien'.
inline std::string Quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out + "'";
}

// Starts at 1000, clear of the predicate ids 1, 16 and 100 onwards, so a subject compared with a
// predicate by mistake cannot match.
inline uint32_t SubjectId(int index) { return 1000u + static_cast<uint32_t>(index); }

// Fills the recipient's maps: "^Is" gets id 1 and ".Id" 16, so both index hints occur; every
// other path an id from 100 on, in order of appearance.
inline void RegisterIds(TestRecipient& recipient, const std::vector<StoredObject>& objects) {
    uint32_t next = 100;
    for (size_t i = 0; i < objects.size(); ++i) {
        recipient.Subjects[objects[i].Guid] = SubjectId(static_cast<int>(i));
        for (const Fact& fact : objects[i].Facts) {
            const std::string path = PathText(fact.Path, true);
            // A path keeps the id of its first appearance; later objects and further array items
            // share it.
            if (recipient.Predicates.count(path))
                continue;
            // The counter moves on only when neither fixed id applies. For object 0, Name gets
            // 100, Size 101, Id the fixed 16, and Ratio continues with 102.
            recipient.Predicates[path] = path == "^Is" ? 1 : path == ".Id" ? 16 : next++;
        }
    }
}

// The tables of a store with ids, filled; integer columns are BIGINT so that PostgreSQL takes the
// same text.
inline std::string IdTablesSql(const TestRecipient& recipient,
                               const std::vector<StoredObject>& objects, bool forSqlite) {
    std::string sql =
        "CREATE TABLE NumericTuple(Subject BIGINT, Predicate BIGINT, Value BIGINT, ValueType "
        "SMALLINT);\n"
        "CREATE TABLE StringTuple(Subject BIGINT, Predicate BIGINT, Value VARCHAR(250), "
        "ValueType SMALLINT);\n"
        "CREATE TABLE NormTuple(Subject BIGINT, Predicate BIGINT, Value VARCHAR(250), ValueType "
        "SMALLINT);\n";
    // SQLite refuses a statement whose INDEXED BY clause names an index that does not exist, so
    // these names have to agree with the hints in the translated SQL. PostgreSQL has no such
    // clause.
    if (forSqlite)
        sql +=
            "CREATE INDEX NumericTupleSPO ON NumericTuple (Subject, Predicate, ValueType, Value);\n"
            "CREATE INDEX NumericTuplePOS ON NumericTuple (Predicate, ValueType, Value, Subject);\n"
            "CREATE INDEX NumericTupleOPS ON NumericTuple (Value, ValueType, Predicate, Subject);\n"
            "CREATE INDEX StringTupleSPO ON StringTuple (Subject, Predicate, ValueType, Value);\n"
            "CREATE INDEX StringTuplePOS ON StringTuple (Predicate, ValueType, Value, Subject);\n"
            "CREATE INDEX NormTupleSP ON NormTuple(Subject, Predicate);\n"
            "CREATE INDEX NormTupleP ON NormTuple(Predicate);\n";
    for (size_t i = 0; i < objects.size(); ++i) {
        const std::string subject = std::to_string(SubjectId(static_cast<int>(i)));
        for (const Fact& fact : objects[i].Facts) {
            // Throws std::out_of_range for a path that RegisterIds has not seen, so a script with
            // wrong ids is not produced.
            const std::string predicate =
                std::to_string(recipient.Predicates.at(PathText(fact.Path, true)));
            const std::string head = "(" + subject + ", " + predicate + ", ";
            const std::string tail = ", " + std::to_string(fact.ValueType) + ");\n";
            sql += "INSERT INTO NormTuple VALUES" + head + Quote(fact.Value) + tail;
            std::string number = fact.Value;
            // A hashed value is stored three times: as text in NormTuple and StringTuple, and as
            // its hash in NumericTuple. Equality can then compare numbers, while LIKE and sorting
            // read the text. The hash comes from the recipient, so that stored and queried hashes
            // agree.
            if (Dml::Tuples::IsHashedValueType(fact.ValueType)) {
                number = Common::ToUtf8(recipient.HashStringValue(Common::FromUtf8(fact.Value)));
                sql += "INSERT INTO StringTuple VALUES" + head + Quote(fact.Value) + tail;
            } else if (fact.ValueType == 10 && !forSqlite) {
                // Skips just the NumericTuple row; the NormTuple row is already written. This is
                // why the Ratio cases are marked as not the same on PostgreSQL.
                continue;  // a BIGINT column cannot hold them; SQLite keeps them as REAL
            }
            // The number is written without quotes, unlike the same value in NormTuple.
            sql += "INSERT INTO NumericTuple VALUES" + head + number + tail;
        }
    }
    return sql;
}

inline std::string V1TableSql(const std::vector<StoredObject>& objects) {
    std::string sql =
        "CREATE TABLE BusinessObjects ( Subject nvarchar(50), Predicate nvarchar(250), Value "
        "nvarchar(250), ValueType tinyint, Type tinyint);\n"
        "CREATE INDEX TupleSPOIndex ON BusinessObjects(Subject, Predicate, ValueType, Value);\n"
        "CREATE INDEX TuplePOSIndex ON BusinessObjects(Predicate, ValueType, Value, Subject);\n";
    for (const StoredObject& object : objects) {
        for (const Fact& fact : object.Facts) {
            // Leaves out Tags (31) and Codes (20), so cases on those properties turn their V1 flag
            // off.
            if (fact.ValueType >= 18)
                continue;  // the v1 store keeps no array items in its table
            // Every value is quoted, numbers too, because the column is text. The last column
            // tells a path that begins with a trait (2) from one that begins with a property (3);
            // front() needs the path to have at least one segment.
            sql += "INSERT INTO BusinessObjects VALUES(" +
                   Quote(Dml::MakeRootSubject(object.Guid)) + ", " +
                   Quote(PathText(fact.Path, false)) + ", " + Quote(fact.Value) + ", " +
                   std::to_string(fact.ValueType) + ", " +
                   (fact.Path.front().Separator == '^' ? "2" : "3") + ");\n";
        }
    }
    return sql;
}

}  // namespace TupleQueryTest
