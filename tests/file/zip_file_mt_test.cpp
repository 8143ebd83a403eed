/*
 * Builds an archive of four entries, two stored and two deflated, and reads each entry on its own
 * thread through the one underlying file. Each thread touches only its own entry and result
 * string; the results are checked after all threads have joined.
 */
#include "file/zip_file.h"

#include "file/posix_dir.h"
#include "file_test_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <thread>

using namespace FileTest;

namespace {

class ZipFileMtTest : public TestSupport::TempDirTest {};

// Entries of one archive share its file; reads on different threads must not mix positions.
TEST_F(ZipFileMtTest, EntriesOfOneArchiveReadOnSeveralThreads) {
    std::string contents[4];
    for (int i = 0; i < 4; ++i) {
        // Numbers from different entries never coincide, so a piece read from the wrong entry
        // shows up in the comparison.
        for (int j = 0; j < 20000; ++j)
            contents[i] += std::to_string(i * 100000 + j) + (j % 9 ? " " : "\n");
        Dir.Write("e" + std::to_string(i), contents[i]);
    }
    // Two entries stored, two deflated.
    RunCommand("cd " + Dir.Path() + " && zip -q -0 a.zip e0 e1 && zip -q -9 a.zip e2 e3");
    posix_dir root("/");
    auto* file = dynamic_cast<ri_file*>(root.OpenI(U16(Dir.File("a.zip")).c_str(), true));
    ASSERT_TRUE(file);
    std::unique_ptr<si_dir> archive(CreateZipDir(file));
    ASSERT_TRUE(archive);

    si_file* entries[4];
    for (int i = 0; i < 4; ++i) {
        entries[i] = archive->OpenI(U16("e" + std::to_string(i)).c_str(), false);
        ASSERT_TRUE(entries[i]);
    }
    archive.reset();  // open entries keep the archive alive
    std::string read[4];
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            char buffer[777];
            size_t count = 0;
            do {
                entries[i]->Read(buffer, sizeof buffer, &count);
                read[i].append(buffer, count);
            } while (count != 0);
        });
    }
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(entries[i]->Bad()) << i;
        // Compared inside EXPECT_TRUE so that a failure prints the entry's index and not two texts
        // of over 100,000 characters.
        EXPECT_TRUE(read[i] == contents[i]) << i;
        delete entries[i];
    }
}

}  // namespace
