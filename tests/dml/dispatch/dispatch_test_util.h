#pragma once
// Helpers of the dispatcher tests: embedded dispatchers over files of a temporary directory,
// reports and writes through a dispatcher's front ends, sqlite3 as the referee of what a file
// holds, and objects of the test classes.
#include "common/error_text.h"
#include "dml/api/synchronous_data_store.h"
#include "dml/dispatch/scoped_core_dispatcher.h"
#include "por/unit/unit_builders.h"
#include "support/postgres.h"
#include "support/run_command.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <mutex>
#include <string>
#include <vector>

namespace DispatchTest {

using PorTest::Comp;
using PorTest::Factory;
using PorTest::Nil;
using PorTest::Str;
using PorTest::UnitPtr;
using PorTest::WithTrait;

inline std::unique_ptr<Dml::ScopedCoreDispatcher> Open(const std::string& connectionString) {
    return Dml::CreateScopedCoreDispatcher(Common::FromUtf8(connectionString), Factory());
}

inline std::shared_ptr<const Por::View::Unit> Share(UnitPtr unit) {
    return std::shared_ptr<const Por::View::Unit>(std::move(unit));
}

// What sqlite3 prints for the statement on the file, without the final line feed.
inline std::string Sqlite(const std::string& file, const std::string& sql) {
    std::string out = TestSupport::RunCommand("sqlite3 " + TestSupport::ShellQuote(file) + " " +
                                              TestSupport::ShellQuote(sql) + " 2>&1");
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

inline bool Exists(const std::string& path) {
    return TestSupport::RunCommand("test -e " + TestSupport::ShellQuote(path) + " && echo yes") ==
           "yes\n";
}

// The descriptors this process has open.
inline size_t OpenDescriptorCount() {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count;
}

inline std::string ErrorText(const Common::Error& error) {
    return Common::ToUtf8(Common::ErrorToText16(error));
}

// Keeps a copy of every object reported.
class CollectingReader final : public Dml::ReportReader {
public:
    using Dml::ReportReader::OnSubject;
    void OnSubject(const Por::View::Unit& object) override {
        std::lock_guard<std::mutex> lock(Guard);
        Objects.emplace_back(object);
    }
    std::vector<Por::Unit> Objects;

private:
    std::mutex Guard;
};

inline std::vector<Por::Unit> Report(Dml::ServerCore& server, UnitPtr pattern,
                                     UnitPtr options = nullptr) {
    std::unique_ptr<Dml::PostOffice> office = server.GetPostOffice();
    Dml::SynchronousDataStore store(office.get(), &Factory());
    CollectingReader reader;
    store.Report(Core::EntryPoint(), Dml::ViewSpec{Share(std::move(pattern)), Share(std::move(options))},
                 reader);
    return reader.Objects;
}

inline UnitPtr IsPattern(const char16_t* className) {
    return WithTrait(Comp(), "Is", Str(className));
}

// An object of the class with a numbered key; typed keys carry "Type" = the class.
inline UnitPtr TestObject(const char16_t* className, uint32_t number, const std::u16string& name,
                          bool typedKey = true) {
    UnitPtr key = WithTrait(PorTest::Guid(number, 7, 7), "PrimaryKey", Nil());
    if (typedKey)
        key = WithTrait(std::move(key), "Type", Str(className));
    return WithTrait(Comp("ID", std::move(key), "Name", Factory().CreateString(name)), "Is",
                     Str(className));
}

// The PostgreSQL test database as a DML connection string (the superuser's server parameters).
inline std::string PostgresConnectionString(const std::string& libpq, const std::string& database) {
    std::string text = "postgresql://" + database;
    size_t at = 0;
    while (at < libpq.size()) {
        size_t end = libpq.find(' ', at);
        if (end == std::string::npos)
            end = libpq.size();
        const std::string word = libpq.substr(at, end - at);
        for (const char* name : {"user=", "host=", "port=", "password="})
            if (word.rfind(name, 0) == 0)
                text += "#" + word;
        at = end + 1;
    }
    return text;
}

}  // namespace DispatchTest
