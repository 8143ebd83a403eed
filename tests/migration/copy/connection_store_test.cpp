// The migration stores opened from connection strings. Each case runs in a child process:
// opening a store reads the process's working directory once, and later tests of this program
// change it in children of their own.
#include "common/error_text.h"
#include "db/postgresql/connection.h"
#include "db/sqlite/sqlite_facade.h"
#include "dml/api/errors.h"
#include "migration/copy/connection_store.h"
#include "migration/copy/judgement/store_checks.h"
#include "migration/copy/value_constraints.h"
#include "migration/testkit/testkit_objects.h"
#include "dml/store/operation_batch_builder.h"
#include "support/child_process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>

namespace {

using namespace Dml::Migration;

class ConnectionStoreTest : public TestSupport::TempDirTest {
protected:
    // Runs the body in a child; what it writes to `out` comes back.
    std::string InChild(const std::function<void(std::ostringstream&)>& body) {
        const TestSupport::ChildResult child = TestSupport::RunInChild([&] {
            std::ostringstream out;
            try {
                body(out);
            } catch (const Common::Error& error) {
                out << "thrown " << std::hex << error.GetCode() << std::dec << "\n";
            }
            Dir.Write("child.txt", out.str());
            return 0;
        });
        EXPECT_EQ(child.ExitCode, 0) << child.Err;
        return Dir.Read(Dir.File("child.txt"));
    }
};

Por::Unit MakeStoreTestObject() {
    Por::Unit object;
    object.ApplyConstraint(std::make_unique<Por::Detail::IsConstraint>("Test::Thing").get());
    Common::Guid guid{};
    Common::GenerateGuid(guid);
    object.Child("ID").ApplyConstraint(
        std::make_unique<Por::Detail::PKMaker<Common::Guid>>(guid, "Test::Thing").get());
    return object;
}

// The refusal line for a database another program keeps locked comes from SQLite's busy and
// locked codes (their extended forms too) wherever they sit in the cause chain; other failures
// get no line and leave as they came.
TEST(DatabaseInUseTest, OnlyBusyAndLockedCausesNameTheDatabaseInUse) {
    const Dml::ConnectionStringValue connection(
        Common::String(u"postgresql://db#host=h#password=secret"));
    const struct {
        uint32_t Code;
        bool InUse;
    } cases[] = {{5, true}, {6, true}, {261 /* busy, recovery */, true},
                 {517 /* busy, snapshot */, true}, {262 /* locked, shared cache */, true},
                 {19 /* constraint */, false}, {1, false}, {0x00FC0001, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Code);
        Common::Error cause(c.Code, u"driver", COMMON_LINE_TAG);
        Common::Error outer(0x00FC0001, u"Cannot open the store.", COMMON_LINE_TAG);
        outer.SetSubError(cause);
        for (const Common::Error& error : {cause, outer}) {
            const std::string line = Common::ToUtf8(DescribeDatabaseInUse(error, connection));
            if (!c.InUse) {
                EXPECT_EQ(line, "");
                continue;
            }
            EXPECT_EQ(line, "Database 'postgresql://db#host=h' is in use: another program holds "
                            "it locked. Stop that program and run again.");
        }
    }
}

// Of a configuration, whose cores are files of their own, the line names the file SQLite found
// locked, as SQLite's own record of the failure carries it; a store named by its file keeps its
// connection string. The failure is SQLite's own, one it gives at once: a write from a read
// snapshot that another connection has since moved past.
TEST(DatabaseInUseTest, AConfigurationsLineNamesTheLockedFile) {
    TestSupport::TempDir dir;
    const std::string file = dir.File("cms.db");
    const std::shared_ptr<Data::Sqlite::SqliteFacade> facade =
        Data::Sqlite::SqliteFacade::Open(Common::FromUtf8(file), 0);
    facade->ExecuteScript("PRAGMA journal_mode = WAL; CREATE TABLE t(x); BEGIN; SELECT * FROM t;");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    Common::Error busy;
    try {
        facade->ExecuteScript("INSERT INTO t VALUES (2)");
    } catch (const Common::Error& error) {
        busy = error;
    }
    ASSERT_FALSE(busy.IsSuccess());
    const struct {
        std::string Connection;
        std::string Named;
    } cases[] = {
        {"config://" + dir.File("rel.config"), file},
        {"sqlite-v2://" + file, "sqlite-v2://" + file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Connection);
        EXPECT_EQ(Common::ToUtf8(DescribeDatabaseInUse(
                      busy, Dml::ConnectionStringValue(Common::FromUtf8(c.Connection)))),
                  "Database '" + c.Named + "' is in use: another program holds it locked. Stop "
                  "that program and run again.");
    }
}

TEST_F(ConnectionStoreTest, StoresOverAConnectionString) {
    const std::string file = Dir.File("x/a.db3");
    const std::string connection = "sqlite-v2://" + file;
    const std::string out = InChild([&](std::ostringstream& out) {
        std::shared_ptr<Store> store = CreateStore(Dml::ConnectionStringValue(connection));
        out << "name " << Common::ToUtf8(store->GetName()) << "\n";
        for (const auto& config : store->GetCoreConfigs())
            out << "config " << Common::ToUtf8(config->ConnectionString) << " "
                << uint32_t(config->Role) << "\n";
        const Por::Unit object = MakeStoreTestObject();
        store->GetDataStore().Create(object.GetUnit());
        out << "found "
            << bool(store->GetDataStore().Find(Core::EntryPoint(),
                                               Dml::GetObjectKey(object.GetUnit())))
            << "\n";
        store.reset();

        std::shared_ptr<Store> readOnly =
            CreateReadOnlyStore(Dml::ConnectionStringValue(connection));
        out << "read-only " << Common::ToUtf8(readOnly->GetName()) << "\n";
        const auto first = readOnly->GetCoreConfigs();
        const auto second = readOnly->GetCoreConfigs();
        out << "configs " << first.size() << " " << (first[0] != second[0]) << " "
            << uint32_t(first[0]->Role) << "\n";
        try {
            readOnly->GetObjectRegistry();
        } catch (const Common::Error& error) {
            out << "registry " << error.GetCode() << " "
                << Common::ToUtf8(Common::ErrorToText16(error)).substr(0, 60) << "\n";
        }
        out << "reads "
            << bool(readOnly->GetDataStore().Find(Core::EntryPoint(),
                                                  Dml::GetObjectKey(object.GetUnit())))
            << "\n";
        try {
            readOnly->GetDataStore().Create(MakeStoreTestObject().GetUnit());
        } catch (const Common::Error& error) {
            out << "write " << std::hex << error.GetCode() << std::dec << "\n";
        }
    });
    EXPECT_EQ(out, "name " + connection +
                       "\n"
                       "config " +
                       connection +
                       " 1\n"
                       "config message-queue:// 0\n"
                       "found 1\n"
                       "read-only " +
                       connection +
                       "\n"
                       "configs 1 1 1\n"
                       "registry 2 Error 0x2: Trying to access ObjectRegistry in ReadOnlyStore.\n"
                       "reads 1\n"
                       "write fc0031\n");
    EXPECT_EQ(TestSupport::RunCommand("sqlite3 '" + file +
                                      "' \"SELECT value FROM Info WHERE key = 'protocol'\""),
              "sqlite-v2\n");
}

// A copy sends a group of objects as one batch only where the batch reaches the core each of
// its objects reaches on its own: in a configuration whose second core serves one class, a batch
// of that class or of the default core's classes does, one mixing them does not.
TEST_F(ConnectionStoreTest, ABatchRoutesAsItsObjectsOnlyWithinOneCore) {
    Dir.Write("two.config", "<dml><core db_name=\"a.db3\" protocol=\"sqlite-v2\" "
                            "role=\"default\"/><core db_name=\"b.db3\" protocol=\"sqlite-v2\">"
                            "<class_id object_id_path=\".ID\">Test::Served</class_id></core>"
                            "</dml>\n");
    const std::string out = InChild([&](std::ostringstream& out) {
        const std::shared_ptr<Store> store =
            CreateStore(Dml::ConnectionStringValue("config://" + Dir.File("two.config")));
        std::mt19937_64 random(7);
        const auto object = [&](const char* cls) {
            Por::Unit made;
            made.ApplyConstraint(std::make_unique<Por::Detail::IsConstraint>(cls).get());
            made.Child("ID").ApplyConstraint(std::make_unique<Por::Detail::PKMaker<Common::Guid>>(
                                                 TestKit::TestKitGuid(random), cls)
                                                 .get());
            return made;
        };
        const std::vector<std::vector<const char*>> groups = {
            {"Test::Served", "Test::Served"},
            {"Test::Other", "Test::Else"},
            {"Test::Served", "Test::Other"},
            {"Test::Other", "Test::Served"}};
        for (const auto& classes : groups) {
            std::vector<Por::Unit> objects;
            for (const char* cls : classes)
                objects.push_back(object(cls));
            const std::vector<Por::ConstUnit> constant(objects.begin(), objects.end());
            const Por::Unit batch(
                Dml::Operation::MakeStoreOrUpdateBatch(constant, *Por::GetDefaultUnitFactory()));
            out << store->TakesWriteGroups() << store->RoutesAsItsObjects(batch, objects) << " ";
        }
    });
    EXPECT_EQ(out, "11 11 10 10 ");
}

TEST_F(ConnectionStoreTest, AStoreThatCannotStartIsNotReturned) {
    const struct {
        std::string Connection;
        const char* Thrown;
    } cases[] = {
        {"nosuch://x", "thrown fc0001\n"},
        {"config://" + Dir.File("absent.config"), "thrown fc0001\n"},
        // A server out of reach fails the opening at its first connection, the opening's hold,
        // with the connection's own error: the dispatcher does not try it all over again.
        {"postgresql://nodb#host=127.0.0.1#port=1#user=nobody", "thrown 7f0064\n"},
    };
    for (const auto& c : cases) {
        const std::string& connection = c.Connection;
        SCOPED_TRACE(connection);
        const std::string out = InChild([&](std::ostringstream& out) {
            // One connection attempt: the refusal of a closed port needs no retries.
            CMSDB::PostgreSQL::Detail::SetOpenSettings({1, 0, 0});
            std::shared_ptr<Store> store = CreateStore(Dml::ConnectionStringValue(connection));
            out << "returned\n";
        });
        EXPECT_EQ(out, c.Thrown);
    }
    EXPECT_EQ(TestSupport::RunCommand("ls '" + Dir.Path() + "'"), "child.txt\n");
}

// The target's file is removed and made anew between the hold's opening of it and its lock, as
// when a refused run's hold removes the file it made and another run makes it again: the hold
// holds the file the path names, which another descriptor then finds locked, and leaves it there.
TEST_F(ConnectionStoreTest, TheTargetHoldLocksTheFileThePathNames) {
    const std::string path = Dir.File("t.db3");
    const std::string out = InChild([&](std::ostringstream& out) {
        int opened = 0;
        Detail::SetFileHoldSeam([&](const std::string& at) {
            if (opened++ != 0)
                return;
            ::unlink(at.c_str());
            ::close(::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        });
        Common::String refusal;
        std::shared_ptr<void> hold =
            HoldCopyTarget(Dml::ConnectionStringValue("sqlite-v2://" + path), refusal);
        Detail::SetFileHoldSeam({});
        out << "held " << bool(hold) << " opened " << opened << "\n";
        const int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        out << "locked " << (::flock(other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
            << "\n";
        ::close(other);
        hold.reset();
        out << "kept " << (::access(path.c_str(), F_OK) == 0) << "\n";
    });
    EXPECT_EQ(out, "held 1 opened 2\nlocked 1\nkept 1\n");
}

// Three runs at one new target, the first paused between making the file and locking it: the
// second opens the file the first made and locks it; the first, refused, must leave the file to
// it (were it removed, the third would make the file anew and hold it beside the second).
// However the runs meet, one run holds the file the path names, and no other gets in.
TEST_F(ConnectionStoreTest, ARunThatLostTheLockLeavesTheFileToTheRunThatHoldsIt) {
    const std::string path = Dir.File("t.db3");
    const std::string out = InChild([&](std::ostringstream& out) {
        const Dml::ConnectionStringValue target("sqlite-v2://" + path);
        std::shared_ptr<void> second;
        int seams = 0;
        Detail::SetFileHoldSeam([&](const std::string&) {
            if (seams++ != 0)
                return;
            // The first run has made the file; the second comes before it locks.
            Common::String refusal;
            second = HoldCopyTarget(target, refusal);
        });
        Common::String firstRefusal;
        const std::shared_ptr<void> first = HoldCopyTarget(target, firstRefusal);
        Detail::SetFileHoldSeam({});
        Common::String thirdRefusal;
        const std::shared_ptr<void> third = HoldCopyTarget(target, thirdRefusal);
        out << "first " << bool(first) << " second " << bool(second) << " third " << bool(third)
            << "\n";
        out << "refused " << Common::ToUtf8(thirdRefusal) << "\n";
        const int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        out << "locked " << (::flock(other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
            << "\n";
        ::close(other);
    });
    EXPECT_EQ(out, "first 0 second 1 third 0\nrefused Database 'sqlite-v2://" + path +
                       "' is in use by another copy: run one copy into it at a time.\nlocked 1\n");
}

// A copy's hold refused because another copy holds one core's file names that core as the line
// about another program's lock does: a relational core by its file, a tuple store by its
// connection string (a relational core's carries its scripts and mappings).
TEST_F(ConnectionStoreTest, TheInUseLineOfAConfigurationsCoreNamesItsFile) {
    const auto config = [&](const std::string& name, const std::string& defaultFile,
                            const std::string& relationalFile) {
        return "config://" +
               Dir.Write(name, "<dml><core db_name=\"" + defaultFile +
                                   "\" protocol=\"sqlite-v2\" role=\"default\"/><core db_name=\"" +
                                   relationalFile +
                                   "\" protocol=\"rel-sqlite\"><parameter name=\"path_to_script\">"
                                   "hosts.sql</parameter><schema table_name=\"hosts\"><por "
                                   "is=\"Test::Host\" primary_key=\".ID\"/><column path=\".ID\" "
                                   "type=\"Guid\" name=\"id\"/></schema><class_id "
                                   "object_id_path=\".ID\">Test::Host</class_id></core></dml>\n");
    };
    const std::string held = config("held.config", "t.db3", "cms.db");
    const struct {
        const char* Name;
        std::string Target;
        std::string Named;
    } rows[] = {
        {"a relational core's file", config("rel.config", "other.db3", "cms.db"),
         Dir.File("cms.db")},
        {"a tuple store's file", config("default.config", "t.db3", "other.db"),
         "sqlite-v2://" + Dir.File("t.db3")},
    };
    const std::string out = InChild([&](std::ostringstream& out) {
        Common::String refusal;
        const std::shared_ptr<void> first =
            HoldCopyTarget(Dml::ConnectionStringValue(held), refusal);
        out << "held " << bool(first) << "\n";
        for (const auto& row : rows) {
            Common::String line;
            const std::shared_ptr<void> second =
                HoldCopyTarget(Dml::ConnectionStringValue(row.Target), line);
            out << row.Name << ": " << bool(second) << " " << Common::ToUtf8(line) << "\n";
        }
    });
    std::string expected = "held 1\n";
    for (const auto& row : rows)
        expected += std::string(row.Name) + ": 0 Database '" + row.Named +
                    "' is in use by another copy: run one copy into it at a time.\n";
    EXPECT_EQ(out, expected);
}

}  // namespace
