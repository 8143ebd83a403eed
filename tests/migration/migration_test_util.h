#pragma once
// Helpers of the migration tests: the tool's lines with their time prefix made comparable, a
// relational core's mapping of test hosts, the entries of a directory, and an SQLite file
// damaged as a failing disk would leave it.
#include <dirent.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace MigrationTest {

// The tail of a "rel-sqlite" or "rel-postgres" core that maps Test::Host onto the table "hosts"
// (its ID and name, the whole object kept for every host with a name), from the script's
// parameter to the core's end.
inline std::string HostsCoreMapping(const std::string& script) {
    return "<parameter name=\"path_to_script\">" + script +
           "</parameter>"
           "<schema table_name=\"hosts\"><por is=\"Test::Host\" primary_key=\".ID\"/>"
           "<column path=\".ID\" type=\"Guid\" name=\"id\"/>"
           "<column path=\".Name\" type=\"String\" name=\"name\"/></schema>"
           "<blob_pattern table_name=\"hosts\"><property name=\".Name\" value=\"\" "
           "condition=\"not_equal\"/></blob_pattern>"
           "<class_id object_id_path=\".ID\">Test::Host</class_id></core>";
}

// The text with the time prefix of every line that has one replaced by "[T] ", and the elapsed
// milliseconds of the copy lines by "<n>", so that outputs compare exactly. The progress bar's
// ruler ("[-----] ") is not a time prefix.
inline std::string Normalise(const std::string& text, bool keepElapsed = false) {
    static const std::regex prefix(R"(^\[(?!-)[^\]]*\] )");
    static const std::regex elapsed(R"((Time elapsed: |Elapsed ')-?[0-9]+)");
    std::string result;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        line = std::regex_replace(line, prefix, "[T] ", std::regex_constants::format_first_only);
        if (!keepElapsed)
            line = std::regex_replace(line, elapsed, "$1<n>");
        result += line + "\n";
    }
    if (!text.empty() && text.back() != '\n' && !result.empty())
        result.pop_back();
    return result;
}

// The names in the directory, sorted, without "." and "..".
inline std::vector<std::string> ListDirectory(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Damages the SQLite file as a failing disk would: the header of the b-tree page at the root of
// the table (or index) is overwritten, so that SQLite finds the file malformed as soon as it
// reads the table, while its schema and every other page stay readable. False when the table
// cannot be found.
inline bool DamageRootPage(const std::string& path, const std::string& table) {
    sqlite3* db = nullptr;
    int64_t root = 0;
    int64_t pageSize = 0;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM "
                               "sqlite_master WHERE name = ?1",
                               -1, &statement, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(statement, 1, table.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(statement) == SQLITE_ROW) {
                root = sqlite3_column_int64(statement, 0);
                pageSize = sqlite3_column_int64(statement, 1);
            }
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    if (root <= 1 || pageSize <= 0)
        return false;
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((root - 1) * pageSize);
    file.write(std::string(8, '\xff').data(), 8);
    return static_cast<bool>(file);
}

// The kinds of file SQLite would follow, write through, block on or fail at where it keeps a
// journal file, each as the refusal line names it, with how to make one at a path (other: an
// existing file for the link and the second name to lead to).
struct JournalShape {
    const char* What;
    std::function<int(const std::string& at)> Make;
};
inline std::vector<JournalShape> JournalShapesThatAreNoFileOfTheirOwn(const std::string& other) {
    return {
        {"a symbolic link",
         [other](const std::string& at) { return ::symlink(other.c_str(), at.c_str()); }},
        {"a directory", [](const std::string& at) { return ::mkdir(at.c_str(), 0755); }},
        {"a special file", [](const std::string& at) { return ::mkfifo(at.c_str(), 0644); }},
        {"a file with 2 names",
         [other](const std::string& at) { return ::link(other.c_str(), at.c_str()); }},
    };
}

}  // namespace MigrationTest
