// The stores a copy must not open: a target that would keep nothing after the run, a connection
// string or path that cannot be opened as written, a PostgreSQL role without the rights opening
// needs, a relational script path that names no script, an SQLite file whose bare name reads
// as a configuration, and a target file of another program (tables no store keeps). Each is refused by the built tool with exit status 2 and one ERROR line
// before any store opens, so every file stays as it was.
#include "db/sqlite/sqlite_database.h"
#include "dml/tuple_store/sqlite_configuration.h"
#include "dml/tuples/store_names.h"
#include "migration/copy/copy_tool_runner.h"
#include "support/postgres.h"
#include "support/run_command.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// The text as a regular expression that matches it literally.
std::string LiterallyMatched(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// Every entry of the directory but the logs, with its kind, mode, size, link target and content
// hash.
std::string EntriesWithChecksums(const std::string& directory) {
    return TestSupport::RunCommand(
        "cd '" + directory +
        "' && find . -path ./logs -prune -o -printf '%p %y %m %s %l\\n' | sort && find . -path "
        "./logs -prune -o -type f -exec sha256sum {} + | sort");
}

// Sets or clears inode flags (chattr) of a file; the error number when the file system or the
// process's rights refuse, 0 otherwise.
int ChangeInodeFlags(const std::string& path, int set, int clear) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return errno;
    int flags = 0;
    int error = 0;
    if (::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) != 0) {
        error = errno;
    } else {
        flags = (flags | set) & ~clear;
        if (::ioctl(descriptor, FS_IOC_SETFLAGS, &flags) != 0)
            error = errno;
    }
    ::close(descriptor);
    return error;
}

// An append-only flag set on a file for the life of the object, cleared again so that the
// test's directory can be removed.
class AppendOnlyFlag {
public:
    explicit AppendOnlyFlag(std::string path) : Path(std::move(path)) {
        Error = ChangeInodeFlags(Path, FS_APPEND_FL, 0);
    }
    ~AppendOnlyFlag() {
        if (Error == 0)
            ChangeInodeFlags(Path, 0, FS_APPEND_FL);
    }
    // Why the flag could not be set; empty when it is set.
    std::string Refusal() const { return Error == 0 ? std::string() : std::strerror(Error); }

private:
    std::string Path;
    int Error = 0;
};

// An SQLite file made by another program: the statements run on a new file.
void MakeSqliteFile(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              nullptr),
              SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "") << "\n" << sql;
    sqlite3_free(message);
    sqlite3_close(db);
}

// The line of a target file that holds tables of no store.
std::string ForeignTargetLine(const std::string& location, const std::string& tables) {
    return "Target database '" + LiterallyMatched(location) +
           "' is not a store of this tool: it holds tables that no store keeps \\(" + tables +
           "\\)\\. A copy writes only into a new or empty file or into a store of its own\\.";
}

// The line of a target file that is no store of the tool, for the reason (a regular expression).
std::string NotAStoreLine(const std::string& location, const std::string& reason) {
    return "Target database '" + LiterallyMatched(location) + "' is not a store of this tool: " +
           reason + "\\. A copy writes only into a new or empty file or into a store of its own\\.";
}

// Runs the work in a child process that ends without closing what it opened, as a writer that
// crashed: a journal file it wrote stays beside its database with the writes to recover.
void InCrashingChild(const std::function<bool()>& work) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(work() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Another program's statements run on the file by a writer that crashed before closing it.
void LeaveUnfinishedWrites(const std::string& path, const std::string& sql) {
    InCrashingChild([&] {
        sqlite3* db = nullptr;
        return sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                               nullptr) == SQLITE_OK &&
               sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    });
}

// The layout a v2 tuple store's own configuration lays into the file under the table prefix,
// as its opening does; then, with the file still open, the work.
void LayV2Store(const std::string& path, const std::string& prefix,
                const std::function<void()>& whileOpen = [] {}) {
    Data::Sqlite::Database database(Common::FromUtf8(path), true);
    const std::unique_ptr<Data::Connection> connection = database.Connect();
    Dml::SqliteConfiguration configuration(1);
    configuration.Configure(*connection);
    configuration.CreateCommonSchema(*connection);
    configuration.CreateSchema(*connection, Dml::TupleStoreNames(prefix));
    whileOpen();
}

class OpeningRefusalTest : public TestSupport::PostgresTest,
                           protected MigrationTest::CopyToolRunner {};

TEST_F(OpeningRefusalTest, EachStoreThatCannotBeOpenedIsRefusedWithOneLine) {
    const std::string source = Sqlite("src.db3");
    Kit({"generate", source, "40", "7"});
    Kit({"generate", Sqlite("kept.db3"), "10", "8"});
    Kit({"generate", Sqlite("config.db3"), "10", "9"});
    const std::string dangling = Dir.File("dangling.db3");
    ASSERT_EQ(::symlink(Dir.File("gone/target.db3").c_str(), dangling.c_str()), 0);
    AppendOnlyFlag appendOnly(Dir.File("kept.db3"));
    ASSERT_EQ(::mkdir(Dir.File("append-only").c_str(), 0755), 0);
    AppendOnlyFlag appendOnlyDirectory(Dir.File("append-only"));
    const std::string role = CreatePasswordRole("merrowick_plain", "plain-secret");
    const std::string plainRole = "postgresql://" + Database() + "#host=" + Host() +
                                  "#port=" + Port() + "#user=" + role + "#password=plain-secret";
    const size_t superuserAt = ConnectionString().find("user=") + 5;
    const std::string superuser = ConnectionString().substr(
        superuserAt, ConnectionString().find(' ', superuserAt) - superuserAt);
    // Files of other programs: a table of their own; an "Info" table without a protocol row and
    // a "Subject" table that is not the store's; a store of the tool's with a table added.
    MakeSqliteFile(Dir.File("users.db3"),
                   "CREATE TABLE users(id INTEGER PRIMARY KEY, name TEXT);"
                   "INSERT INTO users(name) VALUES ('ann'), ('bob');");
    MakeSqliteFile(Dir.File("info.db3"), "CREATE TABLE Info(Key, Value); CREATE TABLE Subject(a);"
                                         "INSERT INTO Info VALUES ('owner', 'them');"
                                         "INSERT INTO Subject VALUES (1);");
    Kit({"generate", Sqlite("grown.db3"), "10", "10"});
    MakeSqliteFile(Dir.File("grown.db3"), "CREATE TABLE audit(at TEXT); CREATE TABLE notes(x);"
                                          "CREATE TABLE tags(y); CREATE TABLE zones(z);");
    // A relational core's file holding a table its script neither makes nor writes and its
    // configuration does not map.
    Dir.Write("crm.sql", "CREATE TABLE IF NOT EXISTS hosts(_oid_ TEXT, _raw_data_ BLOB, "
                         "_stamp_ INTEGER, _source_ TEXT, id TEXT, name TEXT);\n");
    MakeSqliteFile(Dir.File("crm.db"), "CREATE TABLE hosts(_oid_ TEXT, _raw_data_ BLOB, "
                                       "_stamp_ INTEGER, _source_ TEXT, id TEXT, name TEXT);"
                                       "CREATE TABLE invoices(n INTEGER);");
    Dir.Write("crm.config",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml>\n"
              "  <core db_name=\"crm-t.db3\" protocol=\"sqlite-v2\" role=\"default\"/>\n"
              "  <core db_name=\"crm.db\" protocol=\"rel-sqlite\">\n"
              "    <parameter name=\"path_to_script\">crm.sql</parameter>\n"
              "    <schema table_name=\"hosts\">\n"
              "      <por is=\"Test::Host\" primary_key=\".ID\"/>\n"
              "      <column path=\".ID\" type=\"Guid\" name=\"id\"/>\n"
              "      <column path=\".Name\" type=\"String\" name=\"name\"/>\n"
              "    </schema>\n"
              "    <class_id object_id_path=\".ID\">Test::Host</class_id>\n"
              "  </core>\n</dml>\n");

    // Files whose "Info" table names a protocol whose store a bare path cannot open: a word no
    // store knows, a server's, one that keeps nothing and a relational one.
    for (const char* word : {"nosuchstore", "postgresql", "rel-postgres", "in-memory"})
        MakeSqliteFile(Dir.File(std::string("labelled-") + word + ".db3"),
                       "CREATE TABLE Info(Key TEXT UNIQUE NOT NULL, Value TEXT NOT NULL);"
                       "INSERT INTO Info VALUES ('protocol', '" + std::string(word) + "');");
    // A store named "data" beside the source "data#1.db3" a '#' would cut its name to.
    Kit({"generate", Sqlite("data.db3"), "10", "11"});
    Kit({"generate", "sqlite-v2://file:" + Dir.File("data%231.db3"), "10", "12"});
    // Two cores on one file that does not exist yet, under two spellings of its path.
    ASSERT_EQ(::mkdir(Dir.File("sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(Dir.Path().c_str(), Dir.File("linked").c_str()), 0);
    const auto twoCores = [&](const std::string& name, const std::string& first,
                              const std::string& second) {
        Dir.Write(name, "<dml><core db_path=\"\" db_name=\"" + first +
                            "\" protocol=\"sqlite-v2\" role=\"default\"/>"
                            "<core db_path=\"\" db_name=\"" + second +
                            "\" protocol=\"sqlite-v2\"><class_id object_id_path=\".ID\">"
                            "Test::Host</class_id></core></dml>\n");
        return "config://" + Dir.File(name);
    };
    const std::string mainFile = Dir.File("main.db3");
    const struct {
        const char* Name;
        std::string Second;  // the second core's spelling of main.db3
    } spellings[] = {
        {"dot", Dir.File("./main.db3")},
        {"parent of an existing directory", Dir.File("sub/../main.db3")},
        {"parent of a missing directory", Dir.File("missing/../main.db3")},
        {"symlinked directory", Dir.File("linked/main.db3")},
        {"double slash", Dir.Path() + "//main.db3"},
        {"file name", "file:" + mainFile},
        {"escaped file name", "file:" + Dir.File("m%61in.db3")},
    };
    std::vector<std::pair<std::string, std::string>> sameFileTargets;  // target, second core
    for (size_t i = 0; i < std::size(spellings); ++i)
        sameFileTargets.emplace_back(
            twoCores("same" + std::to_string(i) + ".config", mainFile, spellings[i].Second),
            spellings[i].Second);
    // A core whose file name holds '#'.
    const std::string hashConfig = twoCores("hash.config", Dir.File("t.db3"),
                                            Dir.File("main#2.db3"));
    const auto hashLine = [](const std::string& location, const std::string& text,
                             const std::string& entry, const std::string& suggestion) {
        return "Database location '" + LiterallyMatched(location) + "' ends at the '#' of '" +
               LiterallyMatched(text) + "': what follows \\('" + LiterallyMatched(entry) +
               "'\\) is no parameter \\(name=value\\)\\. A location cannot hold '#': name such a "
               "file by its 'file:' name with '%23' for '#', as in '" +
               LiterallyMatched(suggestion) + "'\\.";
    };
    const auto labelledLine = [&](const std::string& word) {
        const std::string location = Dir.File("labelled-" + word + ".db3");
        return "Database '" + LiterallyMatched(location) + "': its \"Info\" table names the "
               "protocol '" + word + "'" +
               (word == "nosuchstore"
                    ? "\\. Protocol '" + word + "' is not supported: no store can be opened for "
                      "it\\."
                    : std::string(", which a bare path does not open: a bare path opens the "
                                  "tool's SQLite stores only \\('sqlite-v1', 'filteredv1', "
                                  "'sqlite-v2', 'large-sqlite-v2'\\)\\."));
    };
    const struct {
        const char* Name;
        std::vector<std::string> Arguments;
        std::string Line;  // the ERROR line's text after "ERROR: ", as a regular expression
        std::string SkipReason;
    } rows[] = {
        {"empty target location", {source, "sqlite-v2://"},
         "Target 'sqlite-v2://' names no database: it would be a temporary one, gone when the "
         "run ends\\. A copy needs a target that keeps what is written\\.",
         ""},
        {"empty target location of the v1 word", {source, "sqlite-v1://"},
         "Target 'sqlite-v1://' names no database: .*",
         ""},
        {"empty target argument", {source, ""},
         "The target is empty: a copy needs a target that keeps what is written \\(.*\\)\\.",
         ""},
        {"in-memory target", {source, "in-memory://objects"},
         "Target 'in-memory://objects' keeps nothing after the run \\(protocol 'in-memory'\\): "
         "a copy needs a target that keeps what is written\\.",
         ""},
        {"message-queue target", {source, "message-queue://"},
         "Target 'message-queue://' keeps nothing after the run \\(protocol 'message-queue'\\): "
         ".*",
         ""},
        {"protocol word with one slash", {source, "sqlite-v2:" + Dir.File("out.db3")},
         "Connection string 'sqlite-v2:" + LiterallyMatched(Dir.File("out.db3")) +
             "' is not valid: the protocol word 'sqlite-v2' must be followed by '://' \\(as in "
             "'sqlite-v2://" +
             LiterallyMatched(Dir.File("out.db3")) + "'\\)\\.",
         ""},
        {"dangling symbolic link as target", {source, "sqlite-v2://" + dangling},
         "Database '" + LiterallyMatched(dangling) + "' cannot be used: it is a symbolic link to '" +
             LiterallyMatched(Dir.File("gone/target.db3")) +
             "', which cannot be reached: No such file or directory\\.",
         ""},
        {"append-only target", {source, Sqlite("kept.db3")},
         "Target database '" + LiterallyMatched(Dir.File("kept.db3")) +
             "' cannot be written: the file is append-only \\(chattr \\+a\\)\\.",
         appendOnly.Refusal()},
        {"append-only source", {Sqlite("kept.db3"), Sqlite("out.db3")},
         "Source database '" + LiterallyMatched(Dir.File("kept.db3")) +
             "' cannot be written \\(opening a source writes to it\\): the file is append-only "
             "\\(chattr \\+a\\)\\.",
         appendOnly.Refusal()},
        // SQLite's own names: an in-memory database keeps nothing, whatever word opens it.
        {"in-memory SQLite name as target", {source, ":memory:"},
         "Target ':memory:' keeps nothing after the run \\(SQLite keeps ':memory:' in memory\\): "
         "a copy needs a target that keeps what is written\\.",
         ""},
        {"in-memory SQLite name under the v2 word", {source, "sqlite-v2://:memory:"},
         "Target 'sqlite-v2://:memory:' keeps nothing after the run \\(SQLite keeps ':memory:' "
         "in memory\\): .*",
         ""},
        {"in-memory SQLite name under the large v2 word", {source, "large-sqlite-v2://:memory:"},
         "Target 'large-sqlite-v2://:memory:' keeps nothing after the run .*", ""},
        {"in-memory SQLite name under the v1 word", {source, "sqlite-v1://:memory:"},
         "Target 'sqlite-v1://:memory:' keeps nothing after the run .*", ""},
        {"in-memory URI name", {source, "file::memory:"},
         "Target 'file::memory:' keeps nothing after the run \\(SQLite keeps 'file::memory:' in "
         "memory\\): .*",
         ""},
        {"memory-mode URI name", {source, "file:x.db3?mode=memory"},
         "Target 'file:x\\.db3\\?mode=memory' keeps nothing after the run .*", ""},
        {"URI name with a parameter that changes the open", {source, "sqlite-v2://file:x.db3?mode=ro"},
         "Database 'file:x\\.db3\\?mode=ro' cannot be used: its URI parameters \\('mode=ro'\\) "
         "are not taken; name the file by its path\\.",
         ""},
        {"in-memory core of a configuration", {source, "config://" + Dir.File("memory.config")},
         "Configuration '" + LiterallyMatched(Dir.File("memory.config")) +
             "', core 1 \\(':memory:'\\): Target 'sqlite-v2://:memory:' keeps nothing after the "
             "run .*",
         ""},
        {"URI spelling of the source as target", {source, "sqlite-v2://file:" + Dir.File("src.db3")},
         "Source '" + LiterallyMatched(Dir.File("src.db3")) + "' and target 'file:" +
             LiterallyMatched(Dir.File("src.db3")) +
             "' are the same file: a copy into its own source would rewrite it\\.",
         ""},
        {"protocol word with its colon forgotten", {source, "sqlite-v2/" + Dir.File("out.db3")},
         "Connection string 'sqlite-v2/" + LiterallyMatched(Dir.File("out.db3")) +
             "' is not valid: the protocol word 'sqlite-v2' must be followed by '://' \\(as in "
             "'sqlite-v2://" +
             LiterallyMatched(Dir.File("out.db3").substr(1)) + "'\\)\\.",
         ""},
        {"new target in an append-only directory", {source, Sqlite("append-only/new.db3")},
         "Target database '" + LiterallyMatched(Dir.File("append-only/new.db3")) +
             "' cannot be written: its directory '" + LiterallyMatched(Dir.File("append-only")) +
             "' does not take the files kept beside it: the directory is append-only \\(chattr "
             "\\+a\\), and SQLite removes the files it kept there\\.",
         appendOnlyDirectory.Refusal()},
        {"PostgreSQL role that is not a superuser", {source, plainRole},
         "PostgreSQL server [^ ]+:" + Port() + ", database '" + Database() + "': role '" + role +
             "' cannot lock the table pg_proc, which opening the store does to create its "
             "functions; the tool needs a superuser\\.",
         ""},
        {"PostgreSQL superuser whose search_path names no schema",
         {source, "postgresql://" + Database() + "#host=" + Host() + "#port=" + Port() +
                      "#user=" + superuser + "#options=-c search_path=nosuch"},
         "PostgreSQL server [^ ]+:" + Port() + ", database '" + Database() +
             "': no schema on the search_path of role '" + superuser +
             "' exists \\(search_path is 'nosuch'\\), so opening the store has nowhere to "
             "create its functions and tables: create the schema or name one that exists in the "
             "search_path\\.",
         ""},
        // libpq would pick the database (PGDATABASE, else the role's name): not a temporary one.
        {"PostgreSQL target without a database name",
         {source, "postgresql://#host=" + Host() + "#port=" + Port() + "#user=" + role},
         "Target 'postgresql://#host=" + LiterallyMatched(Host()) + "#port=" + Port() +
             "#user=" + role +
             "' names no PostgreSQL database: libpq would pick one by itself \\(from PGDATABASE, "
             "else the role's name\\)\\. Name the database to copy into, as in "
             "'postgresql://<database>#host=\\.\\.\\.'\\.",
         ""},
        {"absolute script path of a relational core", {source, "config://" + Dir.File("rel.config")},
         "Configuration '" + LiterallyMatched(Dir.File("rel.config")) + "', core 2 \\('" +
             LiterallyMatched(Dir.File("cms.db")) + "'\\): Relational core '" +
             LiterallyMatched(Dir.File("cms.db")) + "': its script path '" +
             LiterallyMatched(Dir.File("hosts.sql")) +
             "' is absolute; 'path_to_script' names a script by its path relative to the "
             "database's directory\\.",
         ""},
        {"another program's table in a bare-path target", {source, Dir.File("users.db3")},
         ForeignTargetLine(Dir.File("users.db3"), "'users'"), ""},
        {"another program's table under the v1 word", {source, "sqlite-v1://" + Dir.File("users.db3")},
         ForeignTargetLine(Dir.File("users.db3"), "'users'"), ""},
        {"another program's table named by its file: spelling",
         {source, "sqlite-v2://file:" + Dir.File("users.db3")},
         ForeignTargetLine("file:" + Dir.File("users.db3"), "'users'"), ""},
        {"another program's Info and Subject tables", {source, "sqlite-v2://" + Dir.File("info.db3")},
         ForeignTargetLine(Dir.File("info.db3"), "'Info', 'Subject'"), ""},
        {"another program's Info and Subject tables, large word",
         {source, "large-sqlite-v2://" + Dir.File("info.db3")},
         ForeignTargetLine(Dir.File("info.db3"), "'Info', 'Subject'"), ""},
        {"a store with tables of another program", {source, Sqlite("grown.db3")},
         ForeignTargetLine(Dir.File("grown.db3"), "'audit', 'notes', 'tags' and 1 more"), ""},
        {"another program's file as a configuration's core",
         {source, "config://" + Dir.File("foreign.config")},
         ForeignTargetLine(Dir.File("users.db3"), "'users'"), ""},
        {"a relational core's file with a table of no core", {source, "config://" + Dir.File("crm.config")},
         ForeignTargetLine(Dir.File("crm.db"), "'invoices'"), ""},
        // A '#' ends a location: the text after it would name another file.
        {"'#' in a bare target path", {source, Dir.File("report#2.db3")},
         hashLine(Dir.File("report"), Dir.File("report#2.db3"), "2.db3",
                  "file:" + Dir.File("report%232.db3")),
         ""},
        {"'#' in a v2 target location", {source, "sqlite-v2://" + Dir.File("report#2.db3")},
         hashLine(Dir.File("report"), "sqlite-v2://" + Dir.File("report#2.db3"), "2.db3",
                  "sqlite-v2://file:" + Dir.File("report%232.db3")),
         ""},
        {"'#' and braces in a target path", {source, Dir.File("report#{2}.db3")},
         hashLine(Dir.File("report"), Dir.File("report#{2}.db3"), "2.db3",
                  "file:" + Dir.File("report%23{2}.db3")),
         ""},
        {"'#' twice in a v1 target location", {source, "sqlite-v1://" + Dir.File("a#b#c.db3")},
         hashLine(Dir.File("a"), "sqlite-v1://" + Dir.File("a#b#c.db3"), "b",
                  "sqlite-v1://file:" + Dir.File("a%23b%23c.db3")),
         ""},
        {"'#' in a source path beside the store it would name", {Dir.File("data#1.db3"),
                                                                  Sqlite("out.db3")},
         hashLine(Dir.File("data"), Dir.File("data#1.db3"), "1.db3",
                  "file:" + Dir.File("data%231.db3")),
         ""},
        {"'#' in a configuration's core", {source, hashConfig},
         "Configuration '" + LiterallyMatched(Dir.File("hash.config")) + "', core 2 \\('" +
             LiterallyMatched(Dir.File("main")) + "'\\): " +
             hashLine(Dir.File("main"), "sqlite-v2://" + Dir.File("main#2.db3"), "2.db3",
                      "sqlite-v2://file:" + Dir.File("main%232.db3")),
         ""},
        // A bare path opens the store its "Info" table names.
        {"bare target labelled with an unknown protocol", {source, Dir.File("labelled-nosuchstore.db3")},
         labelledLine("nosuchstore"), ""},
        {"bare source labelled with an unknown protocol",
         {Dir.File("labelled-nosuchstore.db3"), Sqlite("out.db3")}, labelledLine("nosuchstore"), ""},
        {"bare target labelled as a PostgreSQL store", {source, Dir.File("labelled-postgresql.db3")},
         labelledLine("postgresql"), ""},
        {"bare source labelled as a PostgreSQL store",
         {Dir.File("labelled-postgresql.db3"), Sqlite("out.db3")}, labelledLine("postgresql"), ""},
        {"bare target labelled as a relational PostgreSQL store",
         {source, Dir.File("labelled-rel-postgres.db3")}, labelledLine("rel-postgres"), ""},
        {"bare target labelled as an in-memory store", {source, Dir.File("labelled-in-memory.db3")},
         labelledLine("in-memory"), ""},
        {"bare path beginning with config", {"config.db3", Sqlite("out.db3")},
         "'config\\.db3' is an SQLite database, but a name that begins with 'config' is read as "
         "a configuration file: name it '\\./config\\.db3', or with its protocol \\(as in "
         "'sqlite-v2://config\\.db3'\\)\\.",
         ""},
    };
    Dir.Write("hosts.sql", "CREATE TABLE IF NOT EXISTS hosts(_oid_ TEXT, _raw_data_ BLOB, "
                           "_stamp_ INTEGER, _source_ TEXT, id TEXT, name TEXT);\n");
    Dir.Write("rel.config",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml>\n"
              "  <core db_name=\"t.db3\" protocol=\"sqlite-v2\" role=\"default\"/>\n"
              "  <core db_name=\"cms.db\" protocol=\"rel-sqlite\">\n"
              "    <parameter name=\"path_to_script\">" +
                  Dir.File("hosts.sql") +
                  "</parameter>\n"
                  "    <schema table_name=\"hosts\">\n"
                  "      <por is=\"Test::Host\" primary_key=\".ID\"/>\n"
                  "      <column path=\".ID\" type=\"Guid\" name=\"id\"/>\n"
                  "    </schema>\n"
                  "    <class_id object_id_path=\".ID\">Test::Host</class_id>\n"
                  "  </core>\n</dml>\n");
    Dir.Write("foreign.config", "<dml><core db_name=\"users.db3\" protocol=\"filteredv1\" "
                                "role=\"default\"/></dml>\n");
    Dir.Write("memory.config",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml>\n"
              "  <core db_path=\"\" db_name=\":memory:\" protocol=\"sqlite-v2\" role=\"default\"/>\n"
              "</dml>\n");
    // Two cores of one new file under any two spellings of its path.
    std::vector<std::remove_const_t<std::remove_reference_t<decltype(rows[0])>>> allRows(
        std::begin(rows), std::end(rows));
    for (const auto& [target, second] : sameFileTargets)
        allRows.push_back(
            {"two cores on one new file", {source, target},
             "Configuration '" + LiterallyMatched(target.substr(9)) + "', core 2 \\('" +
                 LiterallyMatched(second) + "'\\): Its database file is used by core 1 too\\.",
             ""});
    const std::string before = EntriesWithChecksums(Dir.Path());
    for (const auto& row : allRows) {
        SCOPED_TRACE(row.Name + std::string(": ") + row.Arguments.back());
        if (!row.SkipReason.empty()) {
            std::cout << "Row '" << row.Name << "' skipped: the file system refuses the flag ("
                      << row.SkipReason << ").\n";
            continue;
        }
        const MigrationTest::ToolRun run = Copy(row.Arguments);
        EXPECT_TRUE(run.Child.Exited) << "signal " << run.Child.Signal;
        EXPECT_EQ(run.Child.ExitCode, 2) << run.Child.Out << run.Child.Err;
        EXPECT_EQ(run.Child.Err, "");
        EXPECT_EQ(run.Child.Out.find("Internal error"), std::string::npos) << run.Child.Out;
        const std::string console = MigrationTest::Normalise(run.Child.Out);
        EXPECT_TRUE(std::regex_search(console, std::regex("\\[T\\] ERROR: " + row.Line + "\n$")))
            << console;
        std::istringstream lines(console);
        size_t errors = 0;
        for (std::string line; std::getline(lines, line);)
            errors += line.find("ERROR: ") != std::string::npos ? 1 : 0;
        EXPECT_EQ(errors, 1u) << console;
        EXPECT_EQ(EntriesWithChecksums(Dir.Path()), before);
    }
    // The role's refusal came before its database was written.
    EXPECT_EQ(Psql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0\n");
}

// A PostgreSQL store whose sessions cannot write: read-only by a setting of the database, of
// the role (everywhere or in the database), or of the connection's options. Opening a store
// writes to it, so each is refused with one line naming the server, database and role before
// the source is opened; nothing is written to either end.
TEST_F(OpeningRefusalTest, AReadOnlyPostgresStoreIsRefusedBeforeAnythingOpens) {
    const std::string source = Sqlite("src.db3");
    Kit({"generate", source, "20", "5"});
    const std::string role = CreatePasswordRole("merrowick_reader", "reader-secret");
    Psql("ALTER ROLE " + role + " SUPERUSER");
    const std::string& libpq = ConnectionString();
    const size_t at = libpq.find("user=") + 5;
    const std::string superuser = libpq.substr(at, libpq.find(' ', at) - at);
    const auto target = [&](const std::string& user) {
        std::string text = "postgresql://" + Database() + "#host=" + Host() + "#port=" + Port() +
                           "#user=" + user;
        return user == role ? text + "#password=reader-secret" : text;
    };
    Dir.Write("pg.config", "<dml><core db_path=\"\" db_name=\"t.db3\" protocol=\"sqlite-v2\" "
                           "role=\"default\"/><core db_path=\"\" db_name=\"" + Database() +
                               "\" protocol=\"postgresql\"><parameter name=\"host\">" + Host() +
                               "</parameter><parameter name=\"port\">" + Port() +
                               "</parameter><parameter name=\"user\">" + superuser +
                               "</parameter><class_id object_id_path=\".ID\">Test::Host"
                               "</class_id></core></dml>\n");
    const std::string database = "ALTER DATABASE " + Database() + " ";
    const std::string inDatabase = "ALTER ROLE " + role + " IN DATABASE " + Database() + " ";
    const auto line = [&](const std::string& user, const std::string& where) {
        return "PostgreSQL server [^ ]+:" + Port() + ", database '" + Database() + "': role '" +
               user + "' cannot write: its sessions are read-only \\(default_transaction_read_only "
               "is on " + where + "\\); opening a store writes to it\\.";
    };
    const struct {
        const char* Name;
        std::string Set, Reset;  // SQL of the superuser before and after the run
        std::string Options;     // PGOPTIONS of the run
        std::vector<std::string> Arguments;
        std::string Line;  // the ERROR line after "ERROR: ", as a regular expression
    } rows[] = {
        {"the database's setting", database + "SET default_transaction_read_only = on",
         database + "RESET default_transaction_read_only", "", {source, target(superuser)},
         line(superuser, "for the database")},
        {"the role's setting", "ALTER ROLE " + role + " SET default_transaction_read_only = on",
         "ALTER ROLE " + role + " RESET default_transaction_read_only", "",
         {source, target(role)}, line(role, "for the role")},
        {"the role's setting in the database", inDatabase + "SET default_transaction_read_only = on",
         inDatabase + "RESET default_transaction_read_only", "", {source, target(role)},
         line(role, "for the role in the database")},
        {"the connection's options", "", "", "-c default_transaction_read_only=on",
         {source, target(superuser)}, line(superuser, "in the connection's options")},
        {"the database's setting, as a configuration's core",
         database + "SET default_transaction_read_only = on",
         database + "RESET default_transaction_read_only", "",
         {source, "config://" + Dir.File("pg.config")}, line(superuser, "for the database")},
        {"the database's setting, as the source", database + "SET default_transaction_read_only = on",
         database + "RESET default_transaction_read_only", "",
         {target(superuser), Sqlite("out.db3")}, line(superuser, "for the database")},
    };
    const std::string before = EntriesWithChecksums(Dir.Path());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        if (!row.Set.empty())
            Psql(row.Set);
        TestSupport::EnvChanges environment = ToolEnvironment();
        environment.emplace_back("PGOPTIONS", row.Options.empty()
                                                  ? std::optional<std::string>()
                                                  : std::optional<std::string>(row.Options));
        const TestSupport::ChildResult run = TestSupport::ExecInChild(
            MERROWICK_TOOL_PATH, {"./merrowick", "copy", row.Arguments[0], row.Arguments[1]},
            Dir.Path(), environment);
        if (!row.Reset.empty())
            Psql("SET default_transaction_read_only = off; " + row.Reset);
        EXPECT_EQ(run.ExitCode, 2) << run.Out << run.Err;
        const std::string console = MigrationTest::Normalise(run.Out);
        EXPECT_TRUE(std::regex_search(console, std::regex("\\[T\\] ERROR: " + row.Line + "\n$")))
            << console;
        EXPECT_EQ(console.find("Internal error"), std::string::npos) << console;
        EXPECT_EQ(EntriesWithChecksums(Dir.Path()), before);
        EXPECT_EQ(Psql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0\n");
    }
}

// Settings of a PostgreSQL store's sessions that its opening cannot work under, set for the
// database, the role, the role in the database or the connection: session_replication_role other
// than 'origin' (source or target), and track_counts off where a relational core writes; and a
// publication of the updates and deletes of every table, which the store's tables, without a
// replica identity, cannot take. Each is
// asked with the question of whether the sessions can write, before anything is opened, and
// refused with one line naming the setting and where it is set; exit status 2, and the catalog
// of the database is as it was.
TEST_F(OpeningRefusalTest, ASettingThatBreaksTheSetUpIsRefusedBeforeAnythingOpens) {
    const std::string source = Sqlite("src.db3");
    Kit({"generate", source, "20", "5"});
    const std::string role = CreatePasswordRole("merrowick_replica", "replica-secret");
    Psql("ALTER ROLE " + role + " SUPERUSER");
    const std::string& libpq = ConnectionString();
    const size_t at = libpq.find("user=") + 5;
    const std::string superuser = libpq.substr(at, libpq.find(' ', at) - at);
    const auto target = [&](const std::string& user) {
        std::string text = "postgresql://" + Database() + "#host=" + Host() + "#port=" + Port() +
                           "#user=" + user;
        return user == role ? text + "#password=replica-secret" : text;
    };
    const std::string core = "db_path=\"\" db_name=\"" + Database() +
                             "\"><parameter name=\"host\">" + Host() +
                             "</parameter><parameter name=\"port\">" + Port() +
                             "</parameter><parameter name=\"user\">" + superuser + "</parameter>";
    Dir.Write("hosts.sql", "CREATE TABLE IF NOT EXISTS hosts(_oid_ uuid, _raw_data_ bytea, "
                           "_stamp_ bigint, _source_ text, id uuid, name text);\n");
    Dir.Write("rel.config", "<dml><core protocol=\"postgresql\" role=\"default\" " + core +
                                "</core><core protocol=\"rel-postgres\" " + core +
                                MigrationTest::HostsCoreMapping("hosts.sql") + "</dml>\n");
    const std::string database = "ALTER DATABASE " + Database() + " ";
    const std::string inDatabase = "ALTER ROLE " + role + " IN DATABASE " + Database() + " ";
    const auto line = [&](const std::string& user, const std::string& setting,
                          const std::string& where) {
        return "PostgreSQL server [^ ]+:" + Port() + ", database '" + Database() + "': role '" +
               user + "' has " + setting + ", set " + where + ": .*\\. Nothing was written\\.";
    };
    const std::string replica = "session_replication_role 'replica'";
    const std::string byDatabase = "for the database \\(ALTER DATABASE \"" + Database() +
                                   "\" RESET session_replication_role\\)";
    const struct {
        const char* Name;
        std::string Set, Reset;  // SQL of the superuser before and after the run
        std::vector<std::string> Arguments;
        std::string Line;  // the ERROR line after "ERROR: ", as a regular expression
    } rows[] = {
        {"replica for the database, target", database + "SET session_replication_role = replica",
         database + "RESET session_replication_role", {source, target(superuser)},
         line(superuser, replica, byDatabase)},
        {"replica for the database, source", database + "SET session_replication_role = replica",
         database + "RESET session_replication_role", {target(superuser), Sqlite("out.db3")},
         line(superuser, replica, byDatabase)},
        {"replica for the role, target", "ALTER ROLE " + role + " SET session_replication_role = replica",
         "ALTER ROLE " + role + " RESET session_replication_role", {source, target(role)},
         line(role, replica, "for the role \\(ALTER ROLE \"" + role +
                                 "\" RESET session_replication_role\\)")},
        {"replica for the role, source", "ALTER ROLE " + role + " SET session_replication_role = replica",
         "ALTER ROLE " + role + " RESET session_replication_role", {target(role), Sqlite("out.db3")},
         line(role, replica, "for the role .*")},
        {"local for the role in the database", inDatabase + "SET session_replication_role = local",
         inDatabase + "RESET session_replication_role", {source, target(role)},
         line(role, "session_replication_role 'local'", "for the role in the database .*")},
        {"replica in the connection's options", "", "",
         {source, target(superuser) + "#options=-csession_replication_role=replica"},
         line(superuser, replica, "in the connection's options or PGOPTIONS \\(remove it there\\)")},
        {"track_counts off for a relational core", database + "SET track_counts = off",
         database + "RESET track_counts", {source, "config://" + Dir.File("rel.config")},
         line(superuser, "track_counts off",
              "for the database \\(ALTER DATABASE \"" + Database() + "\" RESET track_counts\\)")},
        // The server refuses an update or delete of a published table without a replica
        // identity: every object a rerun changes would fail.
        {"a publication of every table", "CREATE PUBLICATION everything FOR ALL TABLES",
         "DROP PUBLICATION everything", {source, target(superuser)},
         "PostgreSQL server [^ ]+:" + Port() + ", database '" + Database() +
             "': publication 'everything' publishes the updates and deletes of every table "
             "\\(FOR ALL TABLES\\), .* Publish only inserts \\(ALTER PUBLICATION \"everything\" SET "
             "\\(publish = 'insert'\\)\\), or drop the publication\\. Nothing was written\\."},
    };
    const std::string catalog =
        "SELECT string_agg(kind || ' ' || name, ', ' ORDER BY kind, name) FROM ("
        "SELECT 'relation' AS kind, c.relname::text AS name FROM pg_class c JOIN pg_namespace n "
        "ON n.oid = c.relnamespace WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') "
        "AND n.nspname NOT LIKE 'pg\\_to%' UNION ALL SELECT 'function', p.proname::text FROM "
        "pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname NOT IN "
        "('pg_catalog', 'information_schema') UNION ALL SELECT 'schema', nspname::text FROM "
        "pg_namespace) objects";
    const std::string before = EntriesWithChecksums(Dir.Path());
    const std::string catalogBefore = Psql(catalog);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        if (!row.Set.empty())
            Psql(row.Set);
        const MigrationTest::ToolRun run = Copy(row.Arguments);
        if (!row.Reset.empty())
            Psql(row.Reset);
        EXPECT_EQ(run.Child.ExitCode, 2) << run.Child.Out << run.Child.Err;
        const std::string console = MigrationTest::Normalise(run.Child.Out);
        EXPECT_TRUE(std::regex_search(console, std::regex("\\[T\\] ERROR: " + row.Line + "\n$")))
            << console;
        std::istringstream lines(console);
        size_t errors = 0;
        for (std::string text; std::getline(lines, text);)
            errors += text.find("ERROR: ") != std::string::npos ? 1 : 0;
        EXPECT_EQ(errors, 1u) << console;
        EXPECT_EQ(console.find("Internal error"), std::string::npos) << console;
        EXPECT_EQ(EntriesWithChecksums(Dir.Path()), before);
        EXPECT_EQ(Psql(catalog), catalogBefore);
    }
}

// A connection lost while a relational core's script runs at the target's opening (the script
// ends its own session once the tuple store's set-up has made its tables; the check before the
// copy ran it well) is told as a lost server: status 3 and the line that names the database and
// asks for a rerun, never a line that blames the script.
TEST_F(OpeningRefusalTest, AConnectionLostWhileACoresScriptRunsAtTheOpeningIsALostServer) {
    const std::string source = Sqlite("src.db3");
    Kit({"generate", source, "20", "5"});
    const std::string& libpq = ConnectionString();
    const size_t at = libpq.find("user=") + 5;
    const std::string superuser = libpq.substr(at, libpq.find(' ', at) - at);
    const std::string core = "db_path=\"\" db_name=\"" + Database() +
                             "\"><parameter name=\"host\">" + Host() +
                             "</parameter><parameter name=\"port\">" + Port() +
                             "</parameter><parameter name=\"user\">" + superuser + "</parameter>";
    Dir.Write("hosts.sql", "CREATE TABLE IF NOT EXISTS hosts(_oid_ uuid, _raw_data_ bytea, "
                           "_stamp_ bigint, _source_ text, id uuid, name text);\n"
                           "SELECT pg_terminate_backend(pg_backend_pid()) WHERE "
                           "to_regclass('info') IS NOT NULL;\n");
    Dir.Write("rel.config", "<dml><core protocol=\"postgresql\" role=\"default\" " + core +
                                "</core><core protocol=\"rel-postgres\" " + core +
                                MigrationTest::HostsCoreMapping("hosts.sql") + "</dml>\n");
    const MigrationTest::ToolRun run = Copy({source, "config://" + Dir.File("rel.config")});
    EXPECT_EQ(run.Child.ExitCode, 3) << run.Child.Out << run.Child.Err;
    const std::string console = MigrationTest::Normalise(run.Child.Out);
    // The line names the database whose server was lost.
    const size_t lost = console.find("[T] ERROR: The connection to a PostgreSQL database of '" +
                                     Dir.File("rel.config") + "' was lost while it opened (");
    ASSERT_NE(lost, std::string::npos) << console;
    EXPECT_NE(console.find("); no object was copied. Run the copy again.\n", lost),
              std::string::npos)
        << console;
    EXPECT_EQ(console.find("its script"), std::string::npos) << console;
    EXPECT_EQ(console.find("Internal error"), std::string::npos) << console;
    // The script ended its session at the opening, after the store's set-up.
    EXPECT_EQ(Psql("SELECT to_regclass('info') IS NOT NULL"), "t\n");
}

// A password in each form libpq takes: "#password=" and "#sslpassword=" parameters, the user part
// and the query of a URI (a keyword %-escaped included), key=value pairs (quoted or not), as a
// target, a source and a configuration's core; and a bare location (no protocol word) or one of
// libpq's own URI word that is such a string. A location in one of libpq's own forms is refused
// with exit status 2 and a line that says how to write it, before anything is written; every
// run's console and verbose log hold no password. A file whose name holds '=' but no libpq
// keyword pairs is copied into.
TEST_F(OpeningRefusalTest, NoLineShowsAPasswordInAnyFormOfTheLocation) {
    const std::string source = Sqlite("src.db3");
    Kit({"generate", source, "20", "5"});
    const std::string role = CreatePasswordRole("merrowick_secret", "Sekr1tA");
    Psql("ALTER ROLE " + role + " SUPERUSER");
    const std::string server = Host() + ":" + Port();
    const std::string plain = "postgresql://" + Database() + "#host=" + Host() + "#port=" + Port() +
                              "#user=" + role;
    const auto uriLine = [](const std::string& use) {
        return use + " 'postgresql://…' names its database as a libpq URI or key=value connection "
                     "string, which is not taken: the location of a 'postgresql' store is the "
                     "database's name alone and the server and login are parameters, as in "
                     "'postgresql://<database>#host=<host>#port=<port>#user=<user>#password=\\{"
                     "<password>\\}'\\.";
    };
    const auto bareLine = [](const std::string& use, const std::string& shown) {
        return use + " '" + shown + "' reads as a libpq URI or key=value connection string, which "
               "is not taken: a PostgreSQL store is written as 'postgresql://<database>#host="
               "<host>#port=<port>#user=<user>#password=\\{<password>\\}'\\.";
    };
    const std::string pairs = "host=" + Host() + " port=" + Port() + " user=" + role;
    const auto coreConfig = [&](const std::string& name, const std::string& location) {
        Dir.Write(name, "<dml><core db_path=\"\" db_name=\"t.db3\" protocol=\"sqlite-v2\" "
                        "role=\"default\"/><core db_path=\"\" db_name=\"" + location +
                            "\" protocol=\"postgresql\"><parameter name=\"password\">Sekr1tK"
                            "</parameter><class_id object_id_path=\".ID\">Test::Host</class_id>"
                            "</core></dml>\n");
        return "config://" + Dir.File(name);
    };
    const struct {
        const char* Name;
        std::vector<std::string> Arguments;
        int Exit;
        std::string Line;  // the last console line after "ERROR: ", a regular expression; or empty
    } rows[] = {
        {"parameter", {source, plain + "#password=Sekr1tA"}, 0, ""},
        {"braced parameter and a TLS key's password",
         {source, plain + "#password={Sekr1tA}#sslpassword=Sekr1tB"}, 0, ""},
        {"URI user part", {source, "postgresql://" + role + ":Sekr1tC@" + server + "/" + Database()},
         2, uriLine("Target")},
        {"URI user part holding '@' and '/'",
         {source, "postgresql://" + role + ":Sek@r/1tD@" + server + "/" + Database()}, 2,
         uriLine("Target")},
        {"URI query", {source, "postgresql://" + server + "/" + Database() + "?user=" + role +
                                   "&password=Sekr1tE"},
         2, uriLine("Target")},
        {"URI query with an escaped keyword",
         {source, "postgresql://" + server + "/" + Database() + "?pass%77ord=Sekr1tF"}, 2,
         uriLine("Target")},
        {"URI after the store's word", {source, "postgresql://postgresql://" + role +
                                                    ":Sekr1tG@" + server + "/" + Database()},
         2, uriLine("Target")},
        {"key=value pairs", {source, "postgresql://host=" + Host() + " port=" + Port() +
                                         " dbname=" + Database() + " password=Sekr1tH"},
         2, uriLine("Target")},
        {"quoted key=value password", {source, "postgresql://dbname=" + Database() +
                                                   " password = 'Sek r1tI' user=" + role},
         2, uriLine("Target")},
        {"URI source", {"postgresql://" + role + ":Sekr1tJ@" + server + "/" + Database(),
                        Sqlite("out.db3")},
         2, uriLine("Source")},
        {"bare key=value pairs as the target",
         {source, pairs + " password=Sekr1tM dbname=" + Database()}, 2, bareLine("Target", "…")},
        {"bare key=value pairs as the source",
         {pairs + " password=Sekr1tN dbname=" + Database(), Sqlite("from pairs.db3")}, 2,
         bareLine("Source", "…")},
        {"bare key=value pairs, the password alone", {source, "password=Sekr1tO"}, 2,
         bareLine("Target", "…")},
        {"bare key=value pairs, no password", {source, "dbname=" + Database() + " port=" + Port()},
         2, bareLine("Target", "…")},
        {"libpq's own URI word", {source, "postgres://" + role + ":Sekr1tP@" + server + "/" +
                                              Database()},
         2, bareLine("Target", "postgres://…")},
        {"a file named with '='", {source, "run=1 level=3 host=a.db3"}, 0, ""},
        // The keyword as users write it: not libpq's, so refused, and never shown.
        {"parameter named in capitals", {source, plain + "#Password=Sekr1tQ"}, 2,
         "Database '" + LiterallyMatched(plain) + "': parameter 'Password' is neither one libpq "
         "takes nor one of the store's own: correct or remove it\\."},
        {"parameter named 'pass'", {source, plain + "#pass=Sekr1tR"}, 2, ""},
        {"parameter named with a blank", {source, plain + "#password =Sekr1tS"}, 2, ""},
        {"URI core of a configuration",
         {source, coreConfig("uri.config", role + ":Sekr1tL@" + server + "/" + Database())}, 2,
         "Configuration '" + LiterallyMatched(Dir.File("uri.config")) + "', core 2 \\('" + role +
             ":\\*\\*\\*@" + LiterallyMatched(server + "/" + Database()) + "'\\): " +
             uriLine("Target")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const MigrationTest::ToolRun run = Copy(row.Arguments);
        EXPECT_EQ(run.Child.ExitCode, row.Exit) << run.Child.Out << run.Child.Err;
        const std::string console = MigrationTest::Normalise(run.Child.Out);
        if (!row.Line.empty()) {
            EXPECT_TRUE(
                std::regex_search(console, std::regex("\\[T\\] ERROR: " + row.Line + "\n$")))
                << console;
        }
        EXPECT_FALSE(run.Log.empty());
        for (const std::string& text : {run.Child.Out, run.Child.Err, run.Log}) {
            EXPECT_EQ(text.find("Sekr1t"), std::string::npos) << text;
            EXPECT_EQ(text.find("Sek@r"), std::string::npos) << text;
            EXPECT_EQ(text.find("Sek r1t"), std::string::npos) << text;
        }
    }
}

// A relational PostgreSQL core's script whose statements hold a password in each form SQL and
// libpq take: inside a dollar-quoted body, a tagged one, an SQL literal (quotes doubled, blanks
// around "=", the keyword in capitals), a URI whose password the cut of a wait line's statement
// at 120 characters would split before its "@", SQL's own PASSWORD literal and a user mapping's
// option. Each script fails; those that first wait for a lock the test holds are told on a
// WARNING line naming the statement, and the lock is let go once it is. No console or log line
// of any run holds a password.
TEST_F(OpeningRefusalTest, NoLineShowsAPasswordInAnyFormOfAScriptStatement) {
    const std::string source = Sqlite("src.db3");
    Kit({"generate", source, "5", "3"});
    Psql("CREATE TABLE lockme(x int)");
    // Pads the URI so that the wait line's cut (117 characters and "...") falls in its password.
    const std::string uriHead = "SELECT count(*) FROM lockme WHERE 'postgresql://u:";
    const std::string pad(105 - uriHead.size(), 'x');
    const struct {
        const char* Name;
        std::string Statement;
        bool Waits;
    } rows[] = {
        {"dollar-quoted body",
         "DO $$BEGIN PERFORM count(*) FROM lockme; PERFORM dblink_connect('c', "
         "'host=h password=''Sekr1tA a'''); END$$;",
         true},
        {"URI cut by the wait line",
         "SELECT count(*) FROM lockme WHERE '" + pad +
             "postgresql://u:Sekr1tBbbbbbbbbbbbbbbbbbbbb@h/d' = 'y'::int::text;",
         true},
        {"tagged body", "SELECT $t$host=h password='Sekr1tC c'$t$::int;", false},
        {"literal, blanks and capitals",
         "SELECT dblink_exec('dbname=d PASSWORD = ''Sekr1tD d'' user=u', 'DELETE FROM s');",
         false},
        {"unquoted in a literal", "SELECT dblink_exec('host=h password=Sekr1tE', 'x');", false},
        {"role password", "ALTER ROLE merrowick_no_such_role PASSWORD 'Sekr1tF';", false},
        {"user mapping's option",
         "CREATE USER MAPPING FOR CURRENT_USER SERVER merrowick_no_such_server "
         "OPTIONS (user 'u', password 'Sekr1tG');",
         false},
    };
    PGconn* holder = PQconnectdb(ConnectionString().c_str());
    ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
    const auto exec = [&](const char* sql) {
        PGresult* result = PQexec(holder, sql);
        EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << sql << PQerrorMessage(holder);
        PQclear(result);
    };
    size_t number = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::string directory = Dir.File("run" + std::to_string(++number));
        ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
        Dir.Write("script.sql", row.Statement + "\n");
        Dir.Write("rel.config",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml>\n"
                  "<core db_name=\"t.db3\" protocol=\"sqlite-v2\" role=\"default\"/>"
                  "<core db_path=\"\" db_name=\"" + Database() + "\" protocol=\"rel-postgres\">"
                  "<parameter name=\"host\">" + Host() + "</parameter>"
                  "<parameter name=\"port\">" + Port() + "</parameter>"
                  "<parameter name=\"user\">" + User() + "</parameter>" +
                      MigrationTest::HostsCoreMapping("script.sql") + "</dml>\n");
        if (row.Waits)
            exec("BEGIN; LOCK TABLE lockme IN ACCESS EXCLUSIVE MODE");
        const std::string console = directory + "/console.out";
        const pid_t copy = MigrationTest::StartCopyInProcess(
            directory, source, "config://" + Dir.File("rel.config"), {3, 1000, 0}, {}, {},
            console);
        if (row.Waits) {
            // The wait line names the statement; then the lock goes.
            std::string printed;
            while ((printed = Dir.Read(console)).find("': statement '") == std::string::npos) {
                ASSERT_EQ(::waitpid(copy, nullptr, WNOHANG), 0) << printed;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            EXPECT_NE(printed.find("***"), std::string::npos) << printed;
            exec("ROLLBACK");
        }
        const int status = MigrationTest::WaitOrKill(copy, std::chrono::seconds(120));
        std::string texts = Dir.Read(console);
        EXPECT_NE(status, 0) << texts;
        EXPECT_NE(texts.find("ERROR: "), std::string::npos) << texts;
        for (const std::string& name : MigrationTest::ListDirectory(directory))
            texts += Dir.Read(directory + "/" + name);
        EXPECT_EQ(texts.find("Sekr1"), std::string::npos) << texts;
    }
    PQfinish(holder);
}

// Files of other programs, each generated here: a table a store keeps with other columns,
// tables of a store that are not a whole layout and carry no label, a store of the tool's with
// an object added (a trigger that drops every insert, a view, an index, a table of a prefix
// whose store the file lacks), a schema that cannot be read, and writes another program left
// unfinished in a "-wal" or a hot "-journal". Each is refused with exit 2 and its line, and the
// file and every journal file beside it keep each byte.
TEST_F(OpeningRefusalTest, AFileOfAnotherProgramIsRefusedAndKeepsEveryByte) {
    const std::string source = Sqlite("src.db3");
    Kit({"generate", source, "20", "5"});
    Kit({"generate", Sqlite("tool.db3"), "10", "6"});
    const auto toolStoreWith = [&](const std::string& name, const std::string& sql) {
        std::filesystem::copy_file(Dir.File("tool.db3"), Dir.File(name));
        MakeSqliteFile(Dir.File(name), sql);
        return Dir.File(name);
    };
    const auto foreignFile = [&](const std::string& name, const std::string& sql) {
        MakeSqliteFile(Dir.File(name), sql);
        return Dir.File(name);
    };
    const std::string partLayout =
        "without a protocol in an \"Info\" table, its tables are only a part of a store's "
        "layout \\(it lacks '[A-Za-z]+'(, '[A-Za-z]+')*( and [0-9]+ more)?\\)";
    const std::string objects =
        "it holds tables, indexes, views or triggers that no store makes \\(";
    const std::string rows[][3] = {
        {"a Subject table with a column of its own",
         foreignFile("subject.db3", "CREATE TABLE Subject(id INTEGER, value TEXT, email TEXT);"
                                    "INSERT INTO Subject VALUES (1, 'ann', 'ann@example.org');"),
         "it holds tables that no store keeps \\('Subject'\\)"},
        {"a store whose NormTuple has one more column",
         toolStoreWith("norm.db3", "ALTER TABLE NormTuple ADD COLUMN Note TEXT;"),
         "it holds tables that no store keeps \\('NormTuple'\\)"},
        {"a lone Predicate table with rows",
         foreignFile("predicate.db3",
                     "CREATE TABLE Predicate(id INTEGER PRIMARY KEY, value nvarchar(250));"
                     "INSERT INTO Predicate(value) VALUES ('colour'), ('size');"),
         partLayout},
        {"NormTuple rows of another program alone",
         foreignFile("tuples.db3",
                     "CREATE TABLE NormTuple(Subject INTEGER, Predicate INTEGER, Value, "
                     "ValueType INTEGER); INSERT INTO NormTuple VALUES (1, 2, 'x', 3);"),
         "it holds tables that no store keeps \\('NormTuple'\\)"},
        {"another program's Info without a protocol row",
         foreignFile("info.db3", "CREATE TABLE Info(Key TEXT, Value TEXT);"
                                 "INSERT INTO Info VALUES ('owner', 'them');"),
         "it holds tables that no store keeps \\('Info'\\)"},
        {"a store with a trigger that drops every insert",
         toolStoreWith("trigger.db3", "CREATE TRIGGER keep_out BEFORE INSERT ON NormTuple "
                                      "BEGIN SELECT RAISE(IGNORE); END;"),
         objects + "'keep_out' \\(trigger\\)\\)"},
        {"a store with a view of another program",
         toolStoreWith("view.db3", "CREATE VIEW recent AS SELECT id FROM Subject;"),
         objects + "'recent' \\(view\\)\\)"},
        {"a store with an index of another program",
         toolStoreWith("index.db3", "CREATE INDEX by_value ON Subject(value);"),
         objects + "'by_value' \\(index\\)\\)"},
        {"a store with a table of a prefix whose store the file lacks",
         toolStoreWith("prefix.db3", "CREATE TABLE XSubject(id INTEGER, value TEXT);"),
         "it holds tables that no store keeps \\('XSubject'\\)"},
        {"a schema that cannot be read",
         foreignFile("unreadable.db3",
                     "CREATE TABLE t(a); PRAGMA writable_schema = ON; INSERT INTO sqlite_master "
                     "VALUES ('table', 'vt', 'vt', 0, 'CREATE VIRTUAL TABLE vt USING nosuchmodule(a)');"),
         "its schema cannot be read \\(no such module: nosuchmodule\\)"},
        {"unfinished writes of another program in a -wal",
         [&] {
             LeaveUnfinishedWrites(Dir.File("wal.db3"),
                                   "PRAGMA journal_mode = WAL; CREATE TABLE users(id, name);"
                                   "INSERT INTO users VALUES (1, 'ann');");
             return Dir.File("wal.db3");
         }(),
         "it holds unfinished writes of another program \\('" +
             LiterallyMatched(Dir.File("wal.db3-wal")) + "'\\)"},
        {"unfinished writes of another program in a hot -journal",
         [&] {
             MakeSqliteFile(Dir.File("journal.db3"), "CREATE TABLE users(id, name);");
             LeaveUnfinishedWrites(Dir.File("journal.db3"),
                                   "PRAGMA synchronous = OFF; PRAGMA cache_size = 2; BEGIN;"
                                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                   "WHERE i < 2000) INSERT INTO users SELECT i, randomblob(300) FROM n;");
             return Dir.File("journal.db3");
         }(),
         "it holds unfinished writes of another program \\('" +
             LiterallyMatched(Dir.File("journal.db3-journal")) + "'\\)"},
    };
    ASSERT_TRUE(std::filesystem::file_size(Dir.File("wal.db3-wal")) > 0);
    ASSERT_TRUE(std::filesystem::file_size(Dir.File("journal.db3-journal")) > 0);
    const std::string before = EntriesWithChecksums(Dir.Path());
    for (const auto& row : rows) {
        SCOPED_TRACE(row[0]);
        const MigrationTest::ToolRun run = Copy({source, row[1]});
        EXPECT_EQ(run.Child.ExitCode, 2) << run.Child.Out << run.Child.Err;
        const std::string console = MigrationTest::Normalise(run.Child.Out);
        EXPECT_TRUE(std::regex_search(
            console, std::regex("\\[T\\] ERROR: " + NotAStoreLine(row[1], row[2]) + "\n$")))
            << console;
        EXPECT_EQ(EntriesWithChecksums(Dir.Path()), before);
    }
}

// The files a copy writes into as before: an empty one, one without tables, the stores of each
// word (labelled, or without "Info" under either word of their layout) and a relational core's
// file holding the tables its script makes. Each copy ends 0 and the target holds the source's
// objects.
TEST_F(OpeningRefusalTest, AnEmptyFileAndTheToolsOwnStoresStayTargets) {
    const std::string source = Sqlite("src.db3");
    Kit({"generate", source, "20", "5"});
    const auto infoLess = [&](const std::string& word, const std::string& name) {
        Kit({"generate", word + "://" + Dir.File(name), "10", "6"});
        MakeSqliteFile(Dir.File(name), "DROP TABLE Info;");
    };
    // The targets that end equal to the source: those that held no objects or its own.
    std::vector<std::string> equal = {Sqlite("prefixed.db3"), Sqlite("crashed.db3"),
                                      Sqlite("left.db3")};
    // A store of the word holding the source's objects already.
    const auto labelled = [&](const std::string& word, const std::string& name) {
        Kit({"generate", word + "://" + Dir.File(name), "20", "5"});
        equal.push_back(word + "://" + Dir.File(name));
        return word + "://" + Dir.File(name);
    };
    Dir.Write("rel.sql", "CREATE TABLE IF NOT EXISTS hosts(_oid_ TEXT, _raw_data_ BLOB, "
                         "_stamp_ INTEGER, _source_ TEXT, id TEXT, name TEXT);\n");
    Dir.Write("rel.config",
              "<dml><core db_name=\"rel-t.db3\" protocol=\"sqlite-v2\" role=\"default\"/>"
              "<core db_name=\"rel.db\" protocol=\"rel-sqlite\">" +
                  MigrationTest::HostsCoreMapping("rel.sql") + "</dml>\n");
    const struct {
        const char* Name;
        std::function<std::string()> Target;  // makes the file, answers the target argument
    } rows[] = {
        {"an empty file", [&] { Dir.Write("empty.db3", ""); return Dir.File("empty.db3"); }},
        {"a database without tables",
         [&] {
             MakeSqliteFile(Dir.File("bare.db3"), "PRAGMA user_version = 7;");
             return "sqlite-v2://" + Dir.File("bare.db3");
         }},
        {"a v2 store without Info under the large word",
         [&] { infoLess("sqlite-v2", "v2.db3"); return "large-sqlite-v2://" + Dir.File("v2.db3"); }},
        {"a v1 store without Info under the filtered word",
         [&] { infoLess("sqlite-v1", "v1.db3"); return "filteredv1://" + Dir.File("v1.db3"); }},
        {"a filtered v1 store",
         [&] {
             Kit({"generate", "filteredv1://" + Dir.File("f1.db3"), "10", "6"});
             return "filteredv1://" + Dir.File("f1.db3");
         }},
        {"a file whose name holds '#', by its file: name",
         [&] { return "file:" + Dir.File("report%232.db3"); }},
        {"a v1 store", [&] { return labelled("sqlite-v1", "lv1.db3"); }},
        {"a v2 store", [&] { return labelled("sqlite-v2", "lv2.db3"); }},
        {"a large v2 store", [&] { return labelled("large-sqlite-v2", "llarge.db3"); }},
        {"a v2 store of another table prefix",
         [&] {
             LayV2Store(Dir.File("prefixed.db3"), "Old");
             return Dir.File("prefixed.db3");
         }},
        {"a v2 store whose opening crashed, its tables in its -wal alone",
         [&] {
             InCrashingChild([&] {
                 LayV2Store(Dir.File("crashed.db3"), "", [] { ::_exit(0); });
                 return false;
             });
             EXPECT_GT(std::filesystem::file_size(Dir.File("crashed.db3-wal")), 0u);
             return Dir.File("crashed.db3");
         }},
        {"a v2 store left with a -wal no connection finished",
         [&] {
             Kit({"generate", Sqlite("left.db3"), "20", "5"});
             LeaveUnfinishedWrites(Dir.File("left.db3"),
                                   "PRAGMA wal_autocheckpoint = 0; INSERT INTO Info VALUES ('left', "
                                   "'x'); DELETE FROM Info WHERE Key = 'left';");
             EXPECT_GT(std::filesystem::file_size(Dir.File("left.db3-wal")), 0u);
             return Dir.File("left.db3");
         }},
        {"a relational core's file, written before",
         [&] {
             const std::string target = "config://" + Dir.File("rel.config");
             EXPECT_EQ(Copy({source, target}).Child.ExitCode, 0);
             return target;
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::string target = row.Target();
        const MigrationTest::ToolRun run = Copy({source, target});
        EXPECT_EQ(run.Child.ExitCode, 0) << run.Child.Out << run.Child.Err;
        EXPECT_EQ(run.Child.Out.find("ERROR"), std::string::npos) << run.Child.Out;
    }
    // The file whose name holds '#' is that file, and is read back by its file: name.
    struct stat status {};
    EXPECT_EQ(::stat(Dir.File("report#2.db3").c_str(), &status), 0);
    EXPECT_NE(::stat(Dir.File("report").c_str(), &status), 0);
    const MigrationTest::ToolRun fromHash =
        Copy({"sqlite-v2://file:" + Dir.File("report%232.db3"), Sqlite("from-hash.db3")});
    EXPECT_EQ(fromHash.Child.ExitCode, 0) << fromHash.Child.Out;
    EXPECT_TRUE(MigrationTest::SameDump(Kit({"dump", Sqlite("from-hash.db3")}),
                                        Kit({"dump", source})));
    for (const std::string& target : equal) {
        SCOPED_TRACE(target);
        EXPECT_TRUE(MigrationTest::SameDump(Kit({"dump", target}), Kit({"dump", source})));
    }
    // The relational core's objects read back whole.
    const MigrationTest::ToolRun back = Copy({"config://" + Dir.File("rel.config"), Sqlite("back.db3")});
    EXPECT_EQ(back.Child.ExitCode, 0) << back.Child.Out;
    EXPECT_TRUE(MigrationTest::SameDump(Kit({"dump", Sqlite("back.db3")}), Kit({"dump", source})));
}

// A real configuration keeps working whatever its name begins with; only an SQLite file is
// refused under a name that reads as one.
TEST_F(OpeningRefusalTest, AConfigurationFileIsStillReadUnderItsBareName) {
    const std::string source = Sqlite("src.db3");
    Kit({"generate", source, "20", "5"});
    Dir.Write("config-target.config",
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<dml>\n<core db_name=\"copied.db3\" "
              "protocol=\"sqlite-v2\" role=\"default\"/>\n</dml>\n");
    const MigrationTest::ToolRun run = Copy({source, "config-target.config"});
    EXPECT_EQ(run.Child.ExitCode, 0) << run.Child.Out << run.Child.Err;
    EXPECT_TRUE(MigrationTest::SameDump(Kit({"dump", Sqlite("copied.db3")}), Kit({"dump", source})));
}

}  // namespace
