// Sources the copy must either open and account for or refuse before it writes: an SQLite file
// without an "Info" table named by a protocol word that does not fit its tables, a store whose
// newest object cannot be read, and a tuple store whose searched stamp of one object another
// program raised above the stamp the object is read with. Each row runs the built executable from an SQLite source
// into a new SQLite target and checks the exit status, a line of the output and, where nothing
// may change, every file's checksum.
#include "migration/copy/copy_tool_runner.h"
#include "migration/directory_snapshot.h"
#include "support/postgres.h"
#include "support/run_command.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace {

using MigrationTest::CopyToolRunner;
using MigrationTest::SameDump;
using MigrationTest::ToolRun;

// The ordinary objects of every source, and the counter object a source gets when it opens.
constexpr size_t RoadOrdinaryObjects = 40;
constexpr size_t RoadCounterObject = 1;

void RoadSql(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    char* message = nullptr;
    const int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(result, SQLITE_OK) << (message ? message : "") << "\n" << sql;
    sqlite3_free(message);
    sqlite3_close(db);
}

class SourceRoadRunner : protected CopyToolRunner {
public:
    // Every file of the test's directory but the logs, with its SHA-256.
    std::string Checksums() { return MigrationTest::DirectorySnapshot(Dir.Path(), "logs", true); }

    std::string File() { return Dir.File("src.db3"); }

    // The ordinary objects, written by a store of the word, and then the file without "Info".
    void InfoLess(const std::string& word) {
        Kit({"generate", word + "://" + File(), std::to_string(RoadOrdinaryObjects), "3"});
        RoadSql(File(), "DROP TABLE Info");
    }

    // The ordinary objects (stamps 1 to 40) and one whose property chain reaches 16,384 levels
    // and whose stamp is the highest of the store.
    void DeepNewest() {
        const std::string source = Sqlite("src.db3");
        Kit({"generate", source, std::to_string(RoadOrdinaryObjects), "3"});
        Kit({"odd", source, "11", "nest:20", "1"});
        std::string path = ".Nest";
        for (size_t level = 2; level < 16384; ++level)
            path += ".a";
        const std::string deep = "(SELECT DISTINCT Subject FROM NormTuple WHERE Predicate IN "
                                 "(SELECT id FROM Predicate WHERE value LIKE '.Nest%'))";
        const std::string stamp = "(SELECT id FROM Predicate WHERE value = '.DmlTimeStamp')";
        RoadSql(File(),
                "UPDATE NumericTuple SET Value = 1000 WHERE Predicate = " + stamp +
                    " AND Subject IN " + deep + ";" + "UPDATE NormTuple SET Value = 1000 WHERE " +
                    "Predicate = " + stamp + " AND Subject IN " + deep + ";" +
                    "UPDATE Predicate SET value = '" + path + "' WHERE value LIKE '.Nest.a%';");
    }

    // The objects (stamps 1 to their number), written by a store of the word; then another
    // program sets the stamp the store selects and sorts the object stamped `stamp` by (a v2
    // file's NumericTuple row, a v1 file's BusinessObjects row) to `value`, and leaves the
    // stamp it is read with.
    void StampSearchedAs(const std::string& word, int stamp, const std::string& value,
                         size_t objects = RoadOrdinaryObjects) {
        Kit({"generate", word + "://" + File(), std::to_string(objects), "3"});
        const std::string at = std::to_string(stamp);
        RoadSql(File(), word == "sqlite-v1"
                            ? "UPDATE BusinessObjects SET Value = '" + value +
                                  "' WHERE Predicate = '.DmlTimeStamp' AND Value = '" + at + "'"
                            : "UPDATE NumericTuple SET Value = " + value +
                                  " WHERE Predicate = (SELECT id FROM Predicate WHERE value = "
                                  "'.DmlTimeStamp') AND Value = " +
                                  at);
    }
};

struct SourceRoad {
    const char* Name;
    std::function<void(SourceRoadRunner&)> Make;  // fills src.db3
    const char* Word;                             // the source's protocol word on the command line
    int Exit;
    std::string Line;  // matches a line of the output ("<src>" stands for the source file)
    // The objects the target holds afterwards; 0: no target, and every file keeps its checksum.
    size_t TargetObjects;
};

// The deep object is named by its stamp, the highest of the store.
const std::string RoadUnreadable =
    R"(\[T\] ERROR: Object 1 of the 1 objects stamped 1000 in 'objects from default database' )"
    R"(cannot be read; it was not copied\.)";

std::vector<SourceRoad> SourceRoads() {
    return {
        {"InfoLessV2FileUnderTheV1Word", [](SourceRoadRunner& r) { r.InfoLess("sqlite-v2"); },
         "sqlite-v1", 2, R"(\[T\] ERROR: Database '<src>' is a 'sqlite-v2' store, not 'sqlite-v1'\.)",
         0},
        {"InfoLessV1FileUnderTheV2Word", [](SourceRoadRunner& r) { r.InfoLess("sqlite-v1"); },
         "sqlite-v2", 2, R"(\[T\] ERROR: Database '<src>' is a 'sqlite-v1' store, not 'sqlite-v2'\.)",
         0},
        {"InfoLessV2FileUnderItsWord", [](SourceRoadRunner& r) { r.InfoLess("sqlite-v2"); },
         "sqlite-v2", 0, R"(\[T\] : Finish)", RoadOrdinaryObjects + RoadCounterObject},
        {"DeepObjectWithTheHighestStamp", [](SourceRoadRunner& r) { r.DeepNewest(); },
         "sqlite-v2", 3, RoadUnreadable, RoadOrdinaryObjects + RoadCounterObject},
        // Selected by one stamp and read with another, the object is copied once, and the
        // copy ends.
        {"V2ObjectSearchedAboveEveryStamp",
         [](SourceRoadRunner& r) { r.StampSearchedAs("sqlite-v2", 3, "1000"); }, "sqlite-v2", 0,
         R"(\[T\] : Finish)", RoadOrdinaryObjects + RoadCounterObject},
        {"V2ObjectSearchedAtTheLargestStamp",
         [](SourceRoadRunner& r) { r.StampSearchedAs("sqlite-v2", 3, "9223372036854775807"); },
         "sqlite-v2", 0, R"(\[T\] : Finish)", RoadOrdinaryObjects + RoadCounterObject},
        // Selected by the last stamp of a full page (1000 objects) with the object stamped so.
        {"V2ObjectSearchedAtTheLastStampOfAFullPage",
         [](SourceRoadRunner& r) { r.StampSearchedAs("sqlite-v2", 3, "1000", 1100); },
         "sqlite-v2", 0, R"(\[T\] : Finish)", 1100 + RoadCounterObject},
        {"V2NewestObjectSearchedAboveItsStamp",
         [](SourceRoadRunner& r) { r.StampSearchedAs("sqlite-v2", 40, "1000"); }, "sqlite-v2", 0,
         R"(\[T\] : Finish)", RoadOrdinaryObjects + RoadCounterObject},
        {"V1ObjectSearchedAboveEveryStamp",
         [](SourceRoadRunner& r) { r.StampSearchedAs("sqlite-v1", 3, "1000"); }, "sqlite-v1", 0,
         R"(\[T\] : Finish)", RoadOrdinaryObjects + RoadCounterObject},
        {"V1ObjectSearchedAtTheLargestStamp",
         [](SourceRoadRunner& r) { r.StampSearchedAs("sqlite-v1", 3, "9223372036854775807"); },
         "sqlite-v1", 0, R"(\[T\] : Finish)", RoadOrdinaryObjects + RoadCounterObject},
    };
}

class SourceRoadTest : public ::testing::TestWithParam<SourceRoad>, protected SourceRoadRunner {};

TEST_P(SourceRoadTest, NamedOutcome) {
    const SourceRoad& road = GetParam();
    road.Make(*this);
    const std::string source = std::string(road.Word) + "://" + File();
    const std::string target = Sqlite("dst.db3");
    const std::string before = Checksums();

    // A run that does not end is killed by the guard, far beyond the seconds a row takes.
    const ToolRun run = Copy({source, target}, 120);
    ASSERT_TRUE(run.Child.Exited) << "signal " << run.Child.Signal << " (9: the copy did not end)";
    EXPECT_EQ(run.Child.ExitCode, road.Exit) << run.Child.Out << run.Child.Err;
    const std::string line = std::regex_replace(road.Line, std::regex("<src>"), File());
    const std::string out = NormaliseCopyOutput(run.Child.Out);
    EXPECT_TRUE(std::regex_search(out, std::regex(line))) << line << "\n" << out;
    if (road.TargetObjects == 0) {
        EXPECT_EQ(Checksums(), before);
        return;
    }
    EXPECT_EQ(Kit({"count", target}), std::to_string(road.TargetObjects) + "\n");
    if (road.Exit == 0) {
        EXPECT_EQ(run.Child.Out.find("ERROR"), std::string::npos) << run.Child.Out;
        EXPECT_TRUE(SameDump(Kit({"dump", target}), Kit({"dump", source})));
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, SourceRoadTest, ::testing::ValuesIn(SourceRoads()),
                         [](const auto& info) { return std::string(info.param.Name); });

class InfoLessLayoutTest : public ::testing::Test, protected SourceRoadRunner {};

// A file without "Info" opened under one word of its tables' layout is not labelled with that
// word: the layout's other word opens it as well afterwards, in either order.
TEST_F(InfoLessLayoutTest, BothWordsOfItsLayoutKeepOpeningIt) {
    const struct {
        const char* MadeBy;
        const char* First;
        const char* Second;
    } rows[] = {
        {"sqlite-v2", "large-sqlite-v2", "sqlite-v2"},
        {"sqlite-v2", "sqlite-v2", "large-sqlite-v2"},
        {"sqlite-v1", "filteredv1", "sqlite-v1"},
        {"sqlite-v1", "sqlite-v1", "filteredv1"},
    };
    int run = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.MadeBy) + ", then " + row.First + ", then " + row.Second);
        ::unlink(File().c_str());
        InfoLess(row.MadeBy);
        for (const char* word : {row.First, row.Second}) {
            const std::string target = Sqlite("dst_" + std::to_string(++run) + ".db3");
            const ToolRun copy = Copy({std::string(word) + "://" + File(), target});
            EXPECT_EQ(copy.Child.ExitCode, 0) << word << "\n" << copy.Child.Out;
            EXPECT_EQ(Kit({"count", target}),
                      std::to_string(RoadOrdinaryObjects + RoadCounterObject) + "\n")
                << word;
        }
    }
}

}  // namespace
