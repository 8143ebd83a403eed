// The stores a copy must not open: a target that would keep nothing after the run, a connection
// string or path that cannot be opened as written, a PostgreSQL role without the rights opening
// needs, a relational script path that names no script, and an SQLite file whose bare name reads
// as a configuration. Each is refused by the built tool with exit status 2 and one ERROR line
// before any store opens, so every file stays as it was.
#include "migration/copy/copy_tool_runner.h"
#include "support/postgres.h"
#include "support/run_command.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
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
        {"absolute script path of a relational core", {source, "config://" + Dir.File("rel.config")},
         "Configuration '" + LiterallyMatched(Dir.File("rel.config")) + "', core 2 \\('" +
             LiterallyMatched(Dir.File("cms.db")) + "'\\): Relational core '" +
             LiterallyMatched(Dir.File("cms.db")) + "': its script path '" +
             LiterallyMatched(Dir.File("hosts.sql")) +
             "' is absolute; 'path_to_script' names a script by its path relative to the "
             "database's directory\\.",
         ""},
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
    Dir.Write("memory.config",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml>\n"
              "  <core db_path=\"\" db_name=\":memory:\" protocol=\"sqlite-v2\" role=\"default\"/>\n"
              "</dml>\n");
    const std::string before = EntriesWithChecksums(Dir.Path());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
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
