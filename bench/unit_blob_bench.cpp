// Every object a `copy` moves is read from a POR blob and written as one, and its identity is
// the MD5 of a blob. Measured on a typical object (about 50 properties of mixed kinds, a few
// arrays and nested composites): writing the blob, counting its size, reading it back (through
// the default vocabulary factory and the plain in-memory one) and hashing it, against MD5 over
// the same bytes in the same run as the yardstick; the ratios are printed at the end.
#include "common/md5.h"
#include "por/unit/array_operations.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_blob.h"
#include "por/unit/vocabulary_unit_factory.h"

#include <benchmark/benchmark.h>

#include "bench_objects.h"
#include "ratio_reporter.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using Por::Construction::UnitFactory;
using Por::Construction::UnitPtr;
using BenchObjects::MakeGuid;
using BenchObjects::DefaultFactory;

// Takes the value over and changes the unit in place. A nested unit is therefore filled first and
// moved in last, since its local pointer must not be used after the move.
void Add(UnitFactory& f, UnitPtr& unit, const char* name, UnitPtr value) {
    Por::Util::AddProperty(*unit, Por::Title(std::string(name)), std::move(value), f);
}

// A protection-plan-like object.
UnitPtr TypicalObject(UnitFactory& f) {
    // All values are constants, so the object is the same in every run and times stay comparable.
    // Adding or removing a property changes the bytes behind every figure, the MD5 yardstick
    // included.
    UnitPtr root = f.CreateComposite();
    Add(f, root, "ID", f.CreateGuid(MakeGuid(1)));
    Add(f, root, "Name", f.CreateString(u"Nightly backup of the accounting servers"));
    Add(f, root, "Description", f.CreateString(u"Created by the administrator"));
    Add(f, root, "OwnerID", f.CreateGuid(MakeGuid(2)));
    Add(f, root, "OwnerName", f.CreateString(u"ACME\\administrator"));
    // A string here, while the MachineID of each source below is a GUID: the same property name
    // appears with two kinds of value.
    Add(f, root, "MachineID", f.CreateString(u"00000000-0000-0000-0000-000000000000"));
    Add(f, root, "Enabled", f.CreateBool(true));
    Add(f, root, "IsDeleted", f.CreateBool(false));
    Add(f, root, "Version", f.CreateUInt32(42));
    Add(f, root, "DmlTimeStamp", f.CreateUInt64(0x0005F3A2B1C0D0E0ull));
    Add(f, root, "CreationTime", f.CreateInt64(1765500000));
    Add(f, root, "LastStartTime", f.CreateInt64(1765510000));
    Add(f, root, "Priority", f.CreateInt32(3));
    Add(f, root, "CompressionLevel", f.CreateUInt8(2));
    Add(f, root, "Progress", f.CreateDouble(0.75));
    Add(f, root, "Type", f.CreateString(u"Dovo::Dto::ProtectionPlan"));
    Add(f, root, "Status", f.CreateInt32(0));
    Add(f, root, "State", f.CreateUInt16(4));
    Add(f, root, "Severity", f.CreateInt16(-1));
    Add(f, root, "ArchiveName", f.CreateString(u"[Machine Name]-[Plan ID]-[Unique ID]A"));
    Add(f, root, "ArchiveUri", f.CreateString(u"bsp://storage-node/vault-01/"));
    Add(f, root, "BackupType", f.CreateInt32(1));
    // The ull suffix matters: 4 << 30 is 4,294,967,296, which doesn't fit in a 32-bit int.
    Add(f, root, "SplitSize", f.CreateUInt64(4ull << 30));
    Add(f, root, "UsePassword", f.CreateBool(false));
    Add(f, root, "Obscured", f.CreateBlob(Por::Blob(48, 0x5A)));
    Add(f, root, "LastResult", f.CreateError(Common::Error()));
    Add(f, root, "PlanID", f.CreateGuid(MakeGuid(3)));
    Add(f, root, "TaskId", f.CreateGuid(MakeGuid(4)));
    Add(f, root, "TaskName", f.CreateString(u"Backup task"));
    Add(f, root, "Comments", f.CreateString(u""));
    Add(f, root, "ElapsedTime", f.CreateUInt32(3600));
    Add(f, root, "BytesProcessed", f.CreateUInt64(123456789012ull));
    Add(f, root, "BytesSaved", f.CreateUInt64(9876543210ull));
    Add(f, root, "Kind", f.CreateInt8(1));
    Add(f, root, "Importance", f.CreateInt32(2));
    Add(f, root, "Notify", f.CreateBool(true));
    Add(f, root, "Email", f.CreateString(u"backup-admins@example.com"));
    Add(f, root, "Host", f.CreateString(u"mgmt-server.example.com"));
    Add(f, root, "Path", f.CreateString(u"/var/lib/backups/accounting"));
    Add(f, root, "Label", f.CreateString(u"accounting"));

    // Six composites with the same three property names, so names repeat inside one blob, as they
    // do in an array of like objects.
    UnitPtr sources = f.CreateArray();
    for (uint32_t i = 0; i < 6; ++i) {
        UnitPtr source = f.CreateComposite();
        // Numbers 10 to 15 keep these apart from 1 to 4, which the root's own properties use.
        Add(f, source, "MachineID", f.CreateGuid(MakeGuid(10 + i)));
        // Adding i to the character '0' gives one digit, so the names run from
        // accounting-server-00 to accounting-server-05. Beyond ten sources the result would no
        // longer be a digit.
        Add(f, source, "MachineName", f.CreateString(u"accounting-server-0" + Common::String(1, u'0' + i)));
        // Runs from 1,000,000,000 to 6,000,000,000. The larger values need more than 32 bits,
        // hence the ull constant.
        Add(f, source, "Size", f.CreateUInt64(1000000000ull * (i + 1)));
        // The move hands the composite to the array; the next pass creates a new one.
        Por::AddArrayElement(*sources, std::move(source));
    }
    Add(f, root, "Sources", std::move(sources));

    // An array of plain strings, and Volumes below one of plain numbers, next to the array of
    // composites above.
    UnitPtr masks = f.CreateArray();
    for (const char16_t* mask : {u"*.tmp", u"*.bak", u"~*", u"Thumbs.db"})
        Por::AddArrayElement(*masks, f.CreateString(mask));
    Add(f, root, "ExclusionMasks", std::move(masks));

    UnitPtr volumes = f.CreateArray();
    for (uint32_t i = 0; i < 3; ++i)
        Por::AddArrayElement(*volumes, f.CreateUInt32(i));
    Add(f, root, "Volumes", std::move(volumes));

    UnitPtr schedule = f.CreateComposite();
    Add(f, schedule, "Enabled", f.CreateBool(true));
    Add(f, schedule, "Period", f.CreateUInt32(86400));
    Add(f, schedule, "StartTime", f.CreateInt64(1765497600));
    Add(f, schedule, "Type", f.CreateString(u"ScheduleManagement::DailyCalendar"));
    // The deepest nesting of the sample: this composite goes into the schedule, and only then does
    // the schedule go into the root.
    UnitPtr retry = f.CreateComposite();
    Add(f, retry, "MaxRetries", f.CreateUInt32(3));
    Add(f, retry, "RetryPeriod", f.CreateUInt32(600));
    Add(f, schedule, "ReattemptOnError", std::move(retry));
    Add(f, root, "Schedule", std::move(schedule));

    UnitPtr settings = f.CreateComposite();
    Add(f, settings, "Encryption", f.CreateBool(false));
    Add(f, settings, "EncryptionAlgorithm", f.CreateInt32(0));
    Add(f, settings, "FastBackup", f.CreateBool(true));
    Add(f, settings, "SectorBySector", f.CreateBool(false));
    Add(f, root, "Settings", std::move(settings));

    // Besides properties the root carries two traits, one with a string value and one nil.
    Por::Util::AddTrait(*root, "Is", f.CreateString(u"Dovo::Dto::ProtectionPlan"), f);
    Por::Util::AddNilTrait(*root, "PrimaryKey", f);
    return root;
}

// Object is built by its member initializer before the constructor body runs, so the body can
// already write it out. Blob then serves as the input of the MD5 and reading benchmarks, and its
// size is the byte count behind every rate.
struct Fixture {
    UnitPtr Object = TypicalObject(DefaultFactory());
    std::vector<uint8_t> Blob;
    Fixture() { Por::Util::WriteUnitBlob(*Object, Blob); }
};

// Built on the first call and shared by all benchmarks, which fetch it before their loops so that
// building is not timed. Nothing may change it afterwards, or the benchmarks would measure
// different bytes.
Fixture& Sample() {
    static Fixture fixture;
    return fixture;
}

void BM_Md5OfBlobBytes(benchmark::State& state) {
    const std::vector<uint8_t>& blob = Sample().Blob;
    for (auto _ : state) {
        // Each iteration hashes from a fresh state, in the order Init, Update, Final. The digest
        // of MD5 is 16 bytes long.
        Common::Md5 md5;
        md5.Init();
        md5.Update(blob.data(), blob.size());
        uint8_t digest[16];
        md5.Final(digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blob.size()));
}
BENCHMARK(BM_Md5OfBlobBytes);

void BM_WriteBlob(benchmark::State& state) {
    const Fixture& sample = Sample();
    std::vector<uint8_t> blob;
    // With the capacity reserved here and kept by clear(), writing the same object again needs no
    // new buffer. This benchmark thus shows the cost of the writing without that of growing the
    // vector.
    blob.reserve(sample.Blob.size());
    for (auto _ : state) {
        blob.clear();
        Por::Util::WriteUnitBlob(*sample.Object, blob);
        benchmark::DoNotOptimize(blob.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample.Blob.size()));
}
BENCHMARK(BM_WriteBlob);

void BM_WriteBlobFreshVector(benchmark::State& state) {
    const Fixture& sample = Sample();
    for (auto _ : state) {
        // The vector starts empty and dies in each iteration, so its allocations, any growth and
        // its release are timed. The gap to BM_WriteBlob is the price of not reusing a buffer.
        std::vector<uint8_t> blob;
        Por::Util::WriteUnitBlob(*sample.Object, blob);
        benchmark::DoNotOptimize(blob.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample.Blob.size()));
}
BENCHMARK(BM_WriteBlobFreshVector);

void BM_BlobSize(benchmark::State& state) {
    const Fixture& sample = Sample();
    for (auto _ : state)
        benchmark::DoNotOptimize(Por::Util::GetUnitBlobSize(*sample.Object));
    // No blob is passed in or handed back here, yet the rate is given over the blob's bytes, so
    // that it can be set beside the other benchmarks.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample.Blob.size()));
}
BENCHMARK(BM_BlobSize);

// Starts from the object, not from the finished blob, so its ratio to MD5 shows what reaching the
// hash from an object costs beyond hashing ready bytes.
void BM_HashUnit(benchmark::State& state) {
    const Fixture& sample = Sample();
    for (auto _ : state)
        benchmark::DoNotOptimize(Por::Util::ComputeUnitHash(*sample.Object));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample.Blob.size()));
}
BENCHMARK(BM_HashUnit);

void BM_ReadBlob(benchmark::State& state) {
    const Fixture& sample = Sample();
    UnitFactory& factory = DefaultFactory();
    for (auto _ : state)
        benchmark::DoNotOptimize(Por::Util::UnitFromBlob(sample.Blob, factory));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample.Blob.size()));
}
BENCHMARK(BM_ReadBlob);

void BM_ReadBlobInMemoryFactory(benchmark::State& state) {
    const Fixture& sample = Sample();
    // Reads the very same blob as BM_ReadBlob, so a difference between the two comes from the
    // factory alone.
    UnitFactory& factory = Por::Construction::InMemoryUnitFactory::Instance();
    for (auto _ : state)
        benchmark::DoNotOptimize(Por::Util::UnitFromBlob(sample.Blob, factory));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample.Blob.size()));
}
BENCHMARK(BM_ReadBlobInMemoryFactory);


}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    if (!RunBenchmarks(argc, argv, reporter))
        return 1;
    const double md5 = reporter.Get("BM_Md5OfBlobBytes");
    // Without the yardstick, for instance when a filter left it out, there is nothing to divide
    // by. That is not an error, so the exit code stays 0.
    if (md5 <= 0)
        return 0;
    std::printf("\nTypical object: %zu blob bytes. Time relative to MD5 over the same bytes:\n",
                Sample().Blob.size());
    // Each name must equal that of a registered benchmark function. One that has no time is left
    // out of the table.
    for (const char* name : {"BM_WriteBlob", "BM_WriteBlobFreshVector", "BM_BlobSize",
                             "BM_HashUnit", "BM_ReadBlob", "BM_ReadBlobInMemoryFactory"}) {
        const double time = reporter.Get(name);
        // For example, 3,000 ns for a benchmark against 1,500 ns for MD5 prints 2.00; values below
        // 1 mean faster than hashing the bytes.
        if (time > 0)
            std::printf("  %-28s %6.2f\n", name, time / md5);
    }
    return 0;
}
