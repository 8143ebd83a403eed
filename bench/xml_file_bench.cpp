// Saving and loading an XML document of 50,000 elements (a registry-like tree of keys and
// values) through a real file against a memory file, in the binary and the text form. A real
// file adds only the system calls of a few large reads and writes, so each ratio should stay
// near 1 (the target is 1.5); a save also waits for the disk (fsync), shown apart. The ratios
// are printed at the end.
#include "common/string.h"
#include "file/dir.h"
#include "file/memory_file.h"
#include "file/posix_dir.h"
#include "xml/xml_reader.h"
#include "xml/xml_writer.h"

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

constexpr int Elements = 50000;

// 5,000 keys of 9 values each, with attributes and short texts: 50,000 elements.
const xml_tag* Document() {
    static std::unique_ptr<xml_tag> root = [] {
        auto tree = std::make_unique<xml_tag>("config");
        for (int k = 0; k < Elements / 10 - 1; ++k) {
            auto* key = new xml_tag("key");
            key->SetAttribute("name", u"Key" + Common::FromUtf8(std::to_string(k)));
            tree->AppendChild(key);
            for (int v = 0; v < 9; ++v) {
                auto* value = new xml_tag("value");
                value->SetAttribute("name", u"Value" + Common::FromUtf8(std::to_string(v)));
                value->SetAttribute("type", u"REG_SZ");
                value->Text[0] = u"\"text of value " + Common::FromUtf8(std::to_string(v)) + u"\"";
                key->AppendChild(value);
            }
        }
        return tree;
    }();
    return root.get();
}

// A file in a fresh directory under $TMPDIR (or /tmp), removed at exit.
const std::string& FilePath() {
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/merrowick-bench-XXXXXX";
        if (!mkdtemp(dir.data()))
            std::abort();
        static const std::string keep = dir;
        std::atexit([] {
            std::remove((keep + "/doc.xml").c_str());
            rmdir(keep.c_str());
        });
        return dir + "/doc.xml";
    }();
    return path;
}

std::unique_ptr<rio_file> OpenRealFile(bool create) {
    std::unique_ptr<rio_dir> dir(CreatePosixDir());
    const Common::String path = Common::FromUtf8(FilePath());
    rio_file* file = create ? dir->Create(path.c_str(), false, nullptr)
                            : dir->OpenIO(path.c_str(), false);
    if (!file || dir->Bad())
        std::abort();
    return std::unique_ptr<rio_file>(file);
}

void Save(rio_file* file, unsigned flags, benchmark::State& state) {
    xml_tag* tree = const_cast<xml_tag*>(Document());
    SaveXmlTree(&tree, file, flags);
    if (file->Bad())
        state.SkipWithError("save failed");
}

void Load(i_file* file, benchmark::State& state) {
    xml_tag* tree = nullptr;
    int line = 0, column = 0;
    if (!LoadXmlTree(&tree, file, line, column))
        state.SkipWithError("load failed");
    delete tree;
}

unsigned Flags(benchmark::State& state) { return state.range(0) ? unsigned{XmlSaveBinary} : 0u; }

void BM_SaveRealFile(benchmark::State& state) {
    for (auto _ : state) {
        std::unique_ptr<rio_file> file = OpenRealFile(true);
        Save(file.get(), Flags(state), state);
    }
}

// The real file without the final fsync, which a save asks for so that the document is on the
// disk when it returns; what is left is the cost of the writes themselves.
class NoSyncFile : public o_file {
public:
    explicit NoSyncFile(o_file* file) : File(file) {}
    using o_file::Write;
    void Write(const void* data, size_t size, size_t* count) override {
        File->Write(data, size, count);
        if (File->Bad())
            SetLastError(File->TakeLastError());
    }
    void Flush() override {}

private:
    o_file* File;
};

void BM_SaveRealFileWithoutSync(benchmark::State& state) {
    for (auto _ : state) {
        std::unique_ptr<rio_file> file = OpenRealFile(true);
        NoSyncFile unsynced(file.get());
        xml_tag* tree = const_cast<xml_tag*>(Document());
        SaveXmlTree(&tree, &unsynced, Flags(state));
        if (unsynced.Bad())
            state.SkipWithError("save failed");
    }
}

void BM_SaveMemoryFile(benchmark::State& state) {
    for (auto _ : state) {
        std::unique_ptr<Common::MemoryFile> file(Common::CreateMemoryFile());
        Save(file.get(), Flags(state), state);
    }
}

void BM_LoadRealFile(benchmark::State& state) {
    {
        std::unique_ptr<rio_file> file = OpenRealFile(true);
        Save(file.get(), Flags(state), state);
    }
    for (auto _ : state) {
        std::unique_ptr<rio_file> file = OpenRealFile(false);
        Load(file.get(), state);
    }
}

void BM_LoadMemoryFile(benchmark::State& state) {
    std::unique_ptr<Common::MemoryFile> file(Common::CreateMemoryFile());
    Save(file.get(), Flags(state), state);
    for (auto _ : state) {
        file->Seek(0);
        Load(file.get(), state);
    }
}

// Argument 1: binary XML; 0: text.
BENCHMARK(BM_SaveRealFile)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveRealFileWithoutSync)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveMemoryFile)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadRealFile)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadMemoryFile)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    if (!RunBenchmarks(argc, argv, reporter))
        return 1;
    std::printf("\n%d elements, real file against memory file (target: within 1.5x):\n", Elements);
    reporter.PrintRatio("save, binary", "BM_SaveRealFile/1", "BM_SaveMemoryFile/1");
    reporter.PrintRatio("save, binary, without the final fsync", "BM_SaveRealFileWithoutSync/1",
                        "BM_SaveMemoryFile/1");
    reporter.PrintRatio("load, binary", "BM_LoadRealFile/1", "BM_LoadMemoryFile/1");
    reporter.PrintRatio("save, text", "BM_SaveRealFile/0", "BM_SaveMemoryFile/0");
    reporter.PrintRatio("save, text, without the final fsync", "BM_SaveRealFileWithoutSync/0",
                        "BM_SaveMemoryFile/0");
    reporter.PrintRatio("load, text", "BM_LoadRealFile/0", "BM_LoadMemoryFile/0");
    return 0;
}
