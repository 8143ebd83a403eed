#pragma once
// Helpers shared by the database tests: the sqlite3 program as referee, a record handler that
// keeps what it saw, and the records of an error chain.
#include "common/error.h"
#include "common/string.h"
#include "db/data_connection.h"
#include "support/run_command.h"

#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <unistd.h>
#include <string>
#include <vector>

namespace DbTest {

inline std::string ShellQuote(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// What the sqlite3 program prints for the SQL on the file (list mode, "|" between columns).
inline std::string Sqlite3(const std::string& path, const std::string& sql, int* status = nullptr) {
    return TestSupport::RunCommand(
        "sqlite3 -batch " + ShellQuote(path) + " " + ShellQuote(sql) + " 2>&1", status);
}

struct ChainRecord {
    uint32_t Code;
    std::string Message;
    bool operator==(const ChainRecord& other) const {
        return Code == other.Code && Message == other.Message;
    }
};

inline std::vector<ChainRecord> Chain(const Common::Error& error) {
    std::vector<ChainRecord> chain;
    for (Common::Error record = error; record.GetCode() != 0; record = record.GetSubError())
        chain.push_back({record.GetCode(), Common::ToUtf8(record.GetMessage())});
    return chain;
}

inline std::ostream& operator<<(std::ostream& out, const ChainRecord& record) {
    return out << std::hex << "0x" << record.Code << std::dec << " \"" << record.Message << "\"";
}

inline uint64_t TraceLevelOf(const Common::Error& error) {
    return error.GetInfo()->Ops->GetNumberParameter(error.GetInfo(), "TraceLevel");
}

// The error a call throws (success when it throws none).
inline Common::Error Thrown(const std::function<void()>& call) {
    try {
        call();
    } catch (const Common::Error& error) {
        return error;
    }
    return Common::Error();
}

// Whether this process holds a descriptor on the file.
inline bool FileIsOpen(const std::string& path) {
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved))
        return false;
    DIR* fds = opendir("/proc/self/fd");
    bool found = false;
    while (dirent* entry = readdir(fds)) {
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == resolved)
            found = true;
    }
    closedir(fds);
    return found;
}

// Calls the function for every row.
class RowHandler : public Data::RecordHandler {
public:
    explicit RowHandler(std::function<void(const Data::Record&)> onRow) : OnRow(std::move(onRow)) {}
    void HandleRecord(const Data::Record& record) override {
        ++Calls;
        OnRow(record);
    }
    int Calls = 0;

private:
    std::function<void(const Data::Record&)> OnRow;
};

}  // namespace DbTest
