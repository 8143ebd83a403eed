#pragma once
// A fresh directory under $TMPDIR (or /tmp) that is removed with everything in it when the
// object goes away. Tests that touch the file system work only inside one of these.
#include <gtest/gtest.h>

#include <string>

namespace TestSupport {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    // Path of an entry inside the directory (not created).
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    // Writes a whole file inside the directory and returns its path.
    std::string Write(const std::string& name, const std::string& content) const;
    // Reads a whole file; empty when it cannot be read.
    static std::string Read(const std::string& path);

private:
    std::string path_;
};

// Fixture for tests that need one temporary directory.
class TempDirTest : public ::testing::Test {
protected:
    TempDir Dir;
};

}  // namespace TestSupport
