#pragma once
// A recipient for the query tests standing in for a store's tuple indexer: predicate and subject
// ids come from maps the test fills, values of the numeric table are numbers, strings and GUIDs
// are hashed (the base hash cut to 31 bits, so the test's tables hold it as a plain integer),
// and every ordering request is recorded.
#include "common/string.h"
#include "dml/tuples/query_recipient.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace TupleQueryTest {

inline std::string Text(const Common::String& text) { return Common::ToUtf8(text); }

class TestRecipient : public Dml::SqlQueryRecipient {
public:
    TestRecipient(Dml::SqlDialect dialect, const std::string& prefix = "")
        : Dml::SqlQueryRecipient(dialect, Dml::TupleStoreNames(prefix)) {}

    uint32_t LookupPredicate(const std::string& path) const override {
        auto found = Predicates.find(path);
        return found == Predicates.end() ? 0 : found->second;
    }
    uint32_t LookupSubject(const Common::Guid& subject) const override {
        auto found = Subjects.find(subject);
        return found == Subjects.end() ? 0 : found->second;
    }
    bool UsesNumericValues() const override { return true; }
    bool HashesStringValues() const override { return true; }
    bool RequestOrdering(uint32_t valueType, const std::string& path) const override {
        OrderingRequests.emplace_back(valueType, path);
        return !Unsortable;
    }
    uint64_t Hash(const void* bytes, size_t length) const override {
        return Dml::SqlQueryRecipient::Hash(bytes, length) & 0x7FFFFFFF;
    }

    std::map<std::string, uint32_t> Predicates;
    std::map<Common::Guid, uint32_t> Subjects;
    bool Unsortable = false;
    mutable std::vector<std::pair<uint32_t, std::string>> OrderingRequests;
};

// Records what Apply hands out, one line per value: "name=value" or "#position=value", strings
// quoted.
class RecordingProcessor final : public Dml::ValueBindingsProcessor {
public:
    void SetNumber(const char* name, int64_t value) override {
        Add(name, std::to_string(value));
    }
    void SetString(const char* name, const Common::String& value) override {
        Add(name, Quoted(value));
    }
    void SetNumberAt(int32_t position, int64_t value) override {
        Add(Position(position), std::to_string(value));
    }
    void SetStringAt(int32_t position, const Common::String& value) override {
        Add(Position(position), Quoted(value));
    }
    std::vector<std::string> Lines;

private:
    static std::string Position(int32_t position) {
        std::string text(1, '#');
        text.append(std::to_string(position));
        return text;
    }
    static std::string Quoted(const Common::String& value) {
        std::string text(1, '\'');
        text.append(Common::ToUtf8(value));
        text.push_back('\'');
        return text;
    }
    void Add(const std::string& key, const std::string& value) {
        std::string line = key;
        line.push_back('=');
        line.append(value);
        Lines.push_back(std::move(line));
    }
};

inline std::vector<std::string> Applied(const Dml::SqlQueryRecipient& recipient) {
    RecordingProcessor processor;
    recipient.GetValueBindings()->Apply(processor);
    return processor.Lines;
}

}  // namespace TupleQueryTest
