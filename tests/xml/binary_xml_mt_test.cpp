// Binary XML read from a FIFO that another thread writes: the reader cannot learn the size of
// such a file and reads it as a stream.
#include "file/file_utils.h"
#include "support/temp_dir.h"
#include "xml/xml_reader.h"
#include "xml_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Writes all of bytes to the FIFO at path, opening it when the reader opens the other end.
void WriteToFifo(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0)
        return;
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

TEST(BinaryXmlMt, DocumentWrittenIntoAFifoLoads) {
    TestSupport::TempDir dir;
    // Small, and larger than the pipe's and the reader's buffers.
    for (int children : {1, 20000}) {
        xml_tag root("root");
        root.SetAttribute("kind", u"fifo");
        for (int i = 0; i < children; ++i)
            XmlTest::Child(&root, i % 2 ? "odd" : "even", std::to_string(i));
        const std::string bytes = XmlTest::Save(&root, XmlSaveBinary);
        const std::string path = dir.File("doc" + std::to_string(children));
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        std::thread writer(WriteToFifo, path, bytes);

        Common::String resolved;
        std::unique_ptr<si_file> file;
        try {
            file = FileUtils::OpenFileI(Common::FromUtf8(path), resolved, true);
        } catch (const Common::Error& error) {
            writer.join();
            FAIL() << std::hex << error.GetCode();
        }
        xml_tag* tree = nullptr;
        int line = 0, column = 0;
        const bool loaded = LoadXmlTree(&tree, file.get(), line, column);
        std::unique_ptr<xml_tag> owned(tree);
        const uint32_t recorded = file->TakeLastError().GetCode();
        // Whatever the reader left is drained, so that the writer never blocks on a full pipe.
        char rest[4096];
        for (size_t n = 1; n > 0 && !file->Bad();)
            file->Read(rest, sizeof rest, &n);
        writer.join();
        ASSERT_TRUE(loaded) << std::hex << recorded;
        EXPECT_EQ(recorded, 0u);
        EXPECT_EQ(XmlTest::Describe(owned.get()), XmlTest::Describe(&root));
    }
}

}  // namespace
