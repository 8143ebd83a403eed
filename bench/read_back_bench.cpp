// What the reading back at the end of a copy costs (Relational::KeptObjects::Check over the
// target's tuple store), in one run, each copy in a child process of its own, as the copy action
// runs it (the target opened with its new file's late indexes deferred, every store noting):
// - the pass's time for a rerun that changes 100 objects in a target of 1,000 and of 100,000
//   objects (the second size: MERROWICK_READ_BACK_BENCH_OBJECTS; goal: within 2x of each other);
// - its share of a copy of MERROWICK_READ_BACK_BENCH_OBJECTS generated objects (100,000 by
//   default) into each kind it reads back: sqlite-v2, large-sqlite-v2 and sqlite-v1 files
//   (goal: at most 20 %);
// - the peak resident memory of each such copy against the same copy without the pass, whose
//   stores then note nothing (goal: within 10 %).
// With MERROWICK_READ_BACK_BENCH_KEEP=1 the files are kept. Not a test: run on demand.
#include "dml/relational/relational_store.h"
#include "dml/tuple_store/sqlite_configuration.h"
#include "migration/copy/connection_store.h"
#include "migration/copy/database_walker.h"
#include "migration/tool/tracer.h"
#include "por/unit/mutable_unit.h"

#include "../tests/migration/testkit/testkit_objects.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

uint64_t EnvCount(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

const uint64_t ObjectCount = EnvCount("MERROWICK_READ_BACK_BENCH_OBJECTS", 100000);
constexpr uint64_t Changed = 100;

std::string BenchDir() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/merrowick-read-back-bench-XXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made ? made : "/tmp");
    }();
    return dir;
}

std::string FileIn(const std::string& protocol, const std::string& name) {
    return protocol + "://" + BenchDir() + "/" + name;
}

class SilentTracer final : public Dml::Migration::Tracer {
public:
    void SetObjectsCount(uint32_t) override {}
    void TraceError(const Common::Error&) override { ++Errors; }
    void TraceError(const Common::String&) override { ++Errors; }
    void TraceInfo(const Common::String&) override {}
    void TraceVerbose(const Common::String&) override {}
    void StartCopying(const Common::String&) override {}
    void FinishCopying() override {}
    void StartProgress() override {}
    void FinishProgress() override {}
    void UpdateProgress(uint32_t) override {}
    int Errors = 0;
};

// Writes count generated objects (seed 20); renamed: each object's name changed, its key kept.
void Generate(const std::string& connection, uint64_t count, bool renamed) {
    const pid_t pid = fork();
    if (pid == 0) {
        TestKit::TestKitStore store(connection);
        TestKit::WriteTestKitObjects(store, count, [renamed](uint64_t i) {
            Por::Unit object = TestKit::MakeTestKitObject(TestKit::GeneratedClasses[i % 4], 20, i);
            if (renamed) {
                Por::Construction::UnitPtr name = object.GetFactory()->CreateString(
                    u"renamed-" + Common::FromUtf8(std::to_string(i)));
                object.Child("Name").PutUnit(name);
            }
            return object;
        });
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
}

struct Measured {
    double CopyMs = 0;  // the copy, its reading back included
    double PassMs = 0;  // the reading back alone
    long PeakKb = 0;
    int Status = 0;     // the child's: 0, or 3 when the copy or the pass failed
};

// Copies in a child process, reading back at the end when pass, as the copy action does.
Measured CopyInChild(const std::string& source, const std::string& target, bool pass) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_ends[0]);
        const auto start = std::chrono::steady_clock::now();
        auto tracer = std::make_shared<SilentTracer>();
        Dml::Migration::RunOutcome outcome;
        std::shared_ptr<Dml::Migration::Store> targetStore;
        {
            Dml::DeferredIndexesForNewFiles deferred;
            targetStore = Dml::Migration::CreateStore(Dml::ConnectionStringValue(target));
        }
        std::optional<Dml::Relational::KeptObjects> kept;
        if (pass)
            kept.emplace(true);
        Dml::Migration::DatabaseWalker(
            Dml::Migration::CreateStore(Dml::ConnectionStringValue(source)), targetStore)
            .Run(tracer, true, &outcome);
        const auto passStart = std::chrono::steady_clock::now();
        uint64_t failed = 0;
        if (kept)
            kept->Check(failed);
        const auto end = std::chrono::steady_clock::now();
        const double times[2] = {
            std::chrono::duration<double, std::milli>(end - start).count(),
            std::chrono::duration<double, std::milli>(end - passStart).count()};
        if (write(pipe_ends[1], times, sizeof times) != sizeof times)
            _exit(2);
        _exit(outcome.GetExitStatus() != 0 || failed != 0 || tracer->Errors != 0 ? 3 : 0);
    }
    close(pipe_ends[1]);
    double times[2] = {0, 0};
    const bool read = ::read(pipe_ends[0], times, sizeof times) == sizeof times;
    close(pipe_ends[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Measured measured;
    measured.CopyMs = read ? times[0] : 0;
    measured.PassMs = read ? times[1] : 0;
    measured.PeakKb = usage.ru_maxrss;
    measured.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return measured;
}

// The pass of a rerun whose source holds 100 objects of the target, each renamed.
Measured RerunChangingAHundred(uint64_t targetObjects) {
    const std::string size = std::to_string(targetObjects);
    const std::string target = FileIn("sqlite-v2", "rerun-target-" + size + ".db3");
    const std::string source = FileIn("sqlite-v2", "rerun-source-" + size + ".db3");
    Generate(target, targetObjects, false);
    Generate(source, Changed, true);
    return CopyInChild(source, target, true);
}

}  // namespace

int main() {
    std::printf("read-back benchmark in %s, %llu objects\n\n", BenchDir().c_str(),
                static_cast<unsigned long long>(ObjectCount));

    const Measured small = RerunChangingAHundred(1000);
    const Measured large = RerunChangingAHundred(ObjectCount);
    std::printf("rerun changing %llu objects: the pass %.1f ms in a target of 1000 objects, "
                "%.1f ms in one of %llu (status %d, %d)\n",
                static_cast<unsigned long long>(Changed), small.PassMs, large.PassMs,
                static_cast<unsigned long long>(ObjectCount), small.Status, large.Status);
    std::printf("  the pass, %llu objects' target against 1000 objects' [2x]: %.2fx\n\n",
                static_cast<unsigned long long>(ObjectCount),
                small.PassMs > 0 ? large.PassMs / small.PassMs : 0.0);

    const std::string source = FileIn("sqlite-v2", "source.db3");
    Generate(source, ObjectCount, false);
    for (const char* kind : {"sqlite-v2", "large-sqlite-v2", "sqlite-v1"}) {
        const Measured with = CopyInChild(source, FileIn(kind, std::string(kind) + "-with.db3"),
                                          true);
        const Measured without =
            CopyInChild(source, FileIn(kind, std::string(kind) + "-without.db3"), false);
        std::printf("copy of %llu objects into %s: %.0f ms with the pass (status %d), %.0f ms "
                    "without (status %d)\n",
                    static_cast<unsigned long long>(ObjectCount), kind, with.CopyMs, with.Status,
                    without.CopyMs, without.Status);
        std::printf("  the pass %.0f ms, its share of the copy [20 %%]: %.1f %%\n", with.PassMs,
                    with.CopyMs > 0 ? 100.0 * with.PassMs / with.CopyMs : 0.0);
        std::printf("  peak resident memory %.1f MB with the pass, %.1f MB without [1.10x]: "
                    "%.2fx\n",
                    with.PeakKb / 1024.0, without.PeakKb / 1024.0,
                    without.PeakKb > 0 ? double(with.PeakKb) / double(without.PeakKb) : 0.0);
        std::printf("  the copy with the pass against without: %.2fx\n\n",
                    without.CopyMs > 0 ? with.CopyMs / without.CopyMs : 0.0);
    }
    if (EnvCount("MERROWICK_READ_BACK_BENCH_KEEP", 0) == 0)
        std::system(("rm -rf '" + BenchDir() + "'").c_str());
    return 0;
}
