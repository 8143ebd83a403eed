// What a copy into a relational core costs against a copy into the default core of the same
// kind, in one run, through the built tool: objects per second of a copy from a sqlite-v2 file of
// generated objects (one mapped class: a key, a text and a number) into
// - "rel-sqlite" (a file, its table without and with an index on "_oid_") beside "sqlite-v2";
// - "rel-postgres" (on the server MERROWICK_TEST_PG names, a new database per copy; without and
//   with the index) beside "postgresql";
// at 2,000, 20,000 and 100,000 objects (MERROWICK_REL_COPY_BENCH_SIZES, comma-separated, to
// choose others). Each copy's time includes the tool's start, its checks and its end-state read.
// Printed: each copy's objects per second and time per object, the time per object at the
// largest size against the smallest (goal: within 1.5x), and each relational copy's rate
// against the default core's at the same size (goal: rel-sqlite >= 0.5x, rel-postgres >= 0.3x).
// With MERROWICK_REL_COPY_BENCH_KEEP=1 the files and databases are kept.
#include "dml/api/object_key.h"
#include "por/unit/key_marks.h"
#include "por/unit/mutable_unit.h"

#include "../tests/migration/testkit/testkit_objects.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const ClassName = "Bench::Item";

std::string BenchDir() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/merrowick-rel-copy-bench-XXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made ? made : "/tmp");
    }();
    return dir;
}

std::vector<uint64_t> Sizes() {
    const char* text = std::getenv("MERROWICK_REL_COPY_BENCH_SIZES");
    std::vector<uint64_t> sizes;
    std::istringstream words(text && *text ? text : "2000,20000,100000");
    for (std::string word; std::getline(words, word, ',');)
        if (!word.empty())
            sizes.push_back(std::strtoull(word.c_str(), nullptr, 10));
    return sizes;
}

// The value of a word of MERROWICK_TEST_PG ("host=... port=... user=..."); empty when none.
std::string ServerWord(const std::string& name) {
    const char* text = std::getenv("MERROWICK_TEST_PG");
    std::istringstream words(text ? text : "");
    for (std::string word; words >> word;)
        if (word.rfind(name + "=", 0) == 0)
            return word.substr(name.size() + 1);
    return "";
}

bool HaveServer() {
    return !ServerWord("host").empty();
}

std::string Psql(const std::string& database) {
    return "psql -X -q -v ON_ERROR_STOP=1 'host=" + ServerWord("host") + " port=" +
           ServerWord("port") + " user=" + ServerWord("user") + " dbname=" + database + "'";
}

bool Shell(const std::string& command) {
    const int status = std::system(command.c_str());
    if (status != 0)
        std::fprintf(stderr, "failed (%d): %s\n", status, command.c_str());
    return status == 0;
}

void Write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// The source: count objects of the one mapped class.
void Generate(const std::string& path, uint64_t count) {
    TestKit::TestKitStore store("sqlite-v2://" + path);
    std::mt19937_64 random(count);
    for (uint64_t done = 0; done < count;) {
        const auto transaction = store.Begin();
        for (uint64_t i = 0; i < 5000 && done < count; ++i, ++done) {
            Por::Unit object;
            object.ApplyConstraint(std::make_unique<Por::Detail::IsConstraint>(ClassName).get());
            object.Child("ID").ApplyConstraint(
                std::make_unique<Por::Detail::PKMaker<Common::Guid>>(TestKit::TestKitGuid(random),
                                                                    ClassName)
                    .get());
            Por::Construction::UnitFactory& factory = *object.GetFactory();
            object.Child("Name").Assign(Por::Unit(
                factory.CreateString(u"item " + Common::FromUtf8(std::to_string(done)))));
            object.Child("Size").Assign(Por::Unit(factory.CreateDouble(double(done) / 4)));
            TestKit::TestKitStore::Check(transaction->CreateObject(object, nullptr));
        }
        TestKit::TestKitStore::Check(transaction->Commit());
    }
}

const char* const Mapping =
    "    <schema table_name=\"items\">\n"
    "      <por is=\"Bench::Item\" primary_key=\".ID\"/>\n"
    "      <column path=\".ID\" type=\"Guid\" name=\"id\"/>\n"
    "      <column path=\".Name\" type=\"String\" name=\"name\"/>\n"
    "      <column path=\".Size\" type=\"Double\" name=\"size\"/>\n"
    "    </schema>\n"
    "    <class_id object_id_path=\".ID\">Bench::Item</class_id>\n";

// A configuration of the default core and a relational core holding "items": its script
// creates the table, with the index on "_oid_" when asked.
std::string RelationalTarget(const std::string& name, bool postgres, bool indexed,
                             const std::string& database) {
    const std::string script =
        postgres ? "CREATE TABLE IF NOT EXISTS items(_oid_ uuid, _raw_data_ bytea, _stamp_ "
                   "bigint, _source_ text, id uuid, name text, size double precision);\n"
                 : "CREATE TABLE IF NOT EXISTS items(_oid_ TEXT, _raw_data_ BLOB, _stamp_ "
                   "INTEGER, _source_ TEXT, id TEXT, name TEXT, size REAL);\n";
    Write(BenchDir() + "/" + name + ".sql",
          script + (indexed ? "CREATE UNIQUE INDEX IF NOT EXISTS items_oid ON items(_oid_);\n"
                            : ""));
    std::string cores;
    if (postgres) {
        const std::string server = "db_path=\"\" db_name=\"" + database +
                                   "\"><parameter name=\"host\">" + ServerWord("host") +
                                   "</parameter><parameter name=\"port\">" + ServerWord("port") +
                                   "</parameter><parameter name=\"user\">" + ServerWord("user") +
                                   "</parameter>";
        cores = "  <core protocol=\"postgresql\" role=\"default\" " + server + "</core>\n" +
                "  <core protocol=\"rel-postgres\" " + server + "\n";
    } else {
        cores = "  <core db_name=\"" + name + "_default.db3\" protocol=\"sqlite-v2\" "
                "role=\"default\"/>\n  <core db_name=\"" + name +
                ".db\" protocol=\"rel-sqlite\">\n";
    }
    Write(BenchDir() + "/" + name + ".config",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml>\n" + cores +
              "    <parameter name=\"path_to_script\">" + name + ".sql</parameter>\n" + Mapping +
              "  </core>\n</dml>\n");
    return "config://" + BenchDir() + "/" + name + ".config";
}

// The seconds the tool's copy took; negative when it did not end 0.
double TimeCopy(const std::string& source, const std::string& target, const std::string& log) {
    const std::string command = std::string("cd ") + BenchDir() + " && " + MERROWICK_TOOL_PATH +
                                " copy '" + source + "' '" + target + "' > " + log + " 2>&1";
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 0) {
        std::fprintf(stderr, "copy into %s ended %d; its console: %s\n", target.c_str(),
                     WIFEXITED(status) ? WEXITSTATUS(status) : -1, log.c_str());
        return -1;
    }
    return seconds;
}

struct Kind {
    const char* Name;
    bool Postgres;
    bool Relational;
    bool Indexed;
    const char* Baseline;  // the default core's kind it is compared with (null: itself one)
};

const Kind Kinds[] = {
    {"sqlite-v2", false, false, false, nullptr},
    {"rel-sqlite", false, true, false, "sqlite-v2"},
    {"rel-sqlite+index", false, true, true, "sqlite-v2"},
    {"postgresql", true, false, false, nullptr},
    {"rel-postgres", true, true, false, "postgresql"},
    {"rel-postgres+index", true, true, true, "postgresql"},
};

}  // namespace

int main() {
    const bool keep = std::getenv("MERROWICK_REL_COPY_BENCH_KEEP") != nullptr;
    const std::vector<uint64_t> sizes = Sizes();
    const std::string prefix = "relcopybench" + std::to_string(getpid()) + "_";
    std::vector<std::string> databases;
    // Seconds by kind and size.
    std::map<std::string, std::map<uint64_t, double>> seconds;
    std::printf("%-20s %9s %10s %12s %12s\n", "target", "objects", "seconds", "objects/s",
                "us/object");
    for (const uint64_t size : sizes) {
        const std::string source = BenchDir() + "/source_" + std::to_string(size) + ".db3";
        Generate(source, size);
        for (const Kind& kind : Kinds) {
            if (kind.Postgres && !HaveServer())
                continue;
            std::string name = std::string(kind.Name) + "_" + std::to_string(size);
            for (char& c : name)
                if (c == '-' || c == '+')
                    c = '_';
            std::string target;
            if (kind.Postgres) {
                const std::string database = prefix + name;
                if (!Shell(Psql("postgres") + " -c 'CREATE DATABASE " + database + "'"))
                    continue;
                databases.push_back(database);
                target = kind.Relational
                             ? RelationalTarget(name, true, kind.Indexed, database)
                             : "postgresql://" + database + "#host=" + ServerWord("host") +
                                   "#port=" + ServerWord("port") + "#user=" + ServerWord("user");
            } else {
                target = kind.Relational ? RelationalTarget(name, false, kind.Indexed, "")
                                         : "sqlite-v2://" + BenchDir() + "/" + name + ".db3";
            }
            const double took = TimeCopy("sqlite-v2://" + source, target,
                                         BenchDir() + "/" + name + ".log");
            if (took <= 0)
                continue;
            seconds[kind.Name][size] = took;
            std::printf("%-20s %9llu %10.2f %12.0f %12.1f\n", kind.Name,
                        static_cast<unsigned long long>(size), took, double(size) / took,
                        took / double(size) * 1e6);
            std::fflush(stdout);
        }
    }
    if (sizes.size() > 1) {
        std::printf("\ntime per object at %llu against %llu objects (goal <= 1.5x):\n",
                    static_cast<unsigned long long>(sizes.back()),
                    static_cast<unsigned long long>(sizes.front()));
        for (const auto& [kind, times] : seconds)
            if (times.count(sizes.front()) && times.count(sizes.back()))
                std::printf("  %-20s %6.2fx\n", kind.c_str(),
                            (times.at(sizes.back()) / double(sizes.back())) /
                                (times.at(sizes.front()) / double(sizes.front())));
    }
    std::printf("\nrelational rate against the default core's (goal rel-sqlite >= 0.5x, "
                "rel-postgres >= 0.3x):\n");
    for (const Kind& kind : Kinds) {
        if (!kind.Baseline || !seconds.count(kind.Name) || !seconds.count(kind.Baseline))
            continue;
        for (const auto& [size, took] : seconds.at(kind.Name))
            if (seconds.at(kind.Baseline).count(size))
                std::printf("  %-20s %9llu %6.2fx\n", kind.Name,
                            static_cast<unsigned long long>(size),
                            seconds.at(kind.Baseline).at(size) / took);
    }
    if (!keep) {
        for (const std::string& database : databases)
            Shell(Psql("postgres") + " -c 'DROP DATABASE IF EXISTS " + database + "'");
        Shell("rm -rf " + BenchDir());
    } else {
        std::printf("kept: %s\n", BenchDir().c_str());
    }
    return 0;
}
