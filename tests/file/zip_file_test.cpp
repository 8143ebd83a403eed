/*
 * Opens ZIP archives from paths and from bytes in memory, then lists and reads their entries.
 * Archives come from the zip command or, where exact bytes matter, from MakeArchive. Opening an
 * archive only needs its directory at the end of the file or in an ELF section; an entry's local
 * header is checked when that entry is opened, and its checksum after its last byte. So a damaged
 * entry yields an object that carries the error, while a file without a usable directory yields no
 * archive. Entries are read front to back until a read returns no bytes.
 */
#include "file/zip_file.h"

#include "file/buf_ifile.h"
#include "file/posix_dir.h"
#include "file_test_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <sstream>
#include <vector>

using namespace FileTest;

namespace {

// ---- building archives

void Put16(std::string& out, uint32_t v) {
    // The low byte goes first, as ZIP wants it, and bits above the sixteenth are dropped.
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8 & 0xFF));
}
void Put32(std::string& out, uint32_t v) {
    // The low half goes first: 0x04034B50 becomes 50 4B 03 04, which is "PK" followed by 3 and 4.
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

struct RawEntry {
    std::string Name;  // stored byte for byte
    std::string Data;  // stored uncompressed
    // Written into both headers only. The data stays uncompressed whatever the method says.
    uint16_t Method = 0;
};

// A plain archive of stored entries with exact names, for the cases the zip command cannot
// make (odd name bytes, other methods, damaged records).
std::string MakeArchive(const std::vector<RawEntry>& entries) {
    // Local headers and data grow in one string and the directory in the other, because the
    // directory must follow all the data.
    std::string out, directory;
    for (const RawEntry& e : entries) {
        // Taken before anything of this entry is appended, so it is where its local header starts.
        const uint32_t offset = static_cast<uint32_t>(out.size());
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(e.Data.data()), static_cast<uInt>(e.Data.size())));
        const uint32_t size = static_cast<uint32_t>(e.Data.size());
        // The fixed part of a local header is 30 bytes, with flags at 6, the CRC at 14 and the
        // compressed size at 18. Tests patch these places, so the order and width of the fields
        // matter.
        Put32(out, 0x04034B50);
        Put16(out, 20);
        Put16(out, 0);
        Put16(out, e.Method);
        Put32(out, 0);
        Put32(out, crc);
        Put32(out, size);
        Put32(out, size);
        Put16(out, static_cast<uint32_t>(e.Name.size()));
        Put16(out, 0);
        out += e.Name;
        out += e.Data;
        // The fixed part of a directory entry is 46 bytes. The local header's offset is its last
        // field, at 42, directly before the name.
        Put32(directory, 0x02014B50);
        Put16(directory, 20);
        Put16(directory, 20);
        Put16(directory, 0);
        Put16(directory, e.Method);
        Put32(directory, 0);
        Put32(directory, crc);
        Put32(directory, size);
        Put32(directory, size);
        Put16(directory, static_cast<uint32_t>(e.Name.size()));
        Put16(directory, 0);
        Put16(directory, 0);
        Put16(directory, 0);
        Put16(directory, 0);
        Put32(directory, 0);
        Put32(directory, offset);
        directory += e.Name;
    }
    // Must be taken before the directory is appended, or it would point at its end.
    const uint32_t directoryOffset = static_cast<uint32_t>(out.size());
    out += directory;
    // The closing record is 22 bytes long, and its last two bytes give the length of the comment,
    // here 0.
    Put32(out, 0x06054B50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, static_cast<uint32_t>(entries.size()));
    Put16(out, static_cast<uint32_t>(entries.size()));
    Put32(out, static_cast<uint32_t>(directory.size()));
    Put32(out, directoryOffset);
    Put16(out, 0);
    return out;
}

// Bytes that compress, with enough variety to take several inflate rounds.
std::string SampleData(size_t size, unsigned seed) {
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(seed);
    std::string data;
    static const char* const words[] = {"alpha ", "beta ", "gamma\n", "delta ", "\x01\xFF\x80"};
    while (data.size() < size) {
        data += words[random() % 5];
        if (random() % 7 == 0)
            data.push_back(static_cast<char>(random()));
    }
    // The last round can overshoot by a few bytes, which are cut off here.
    data.resize(size);
    return data;
}

std::unique_ptr<si_dir> OpenBytes(const std::string& bytes) {
    // The extra byte is not counted in the size passed on, so it lies outside the file. The buffer
    // then belongs to the file object.
    std::unique_ptr<char[]> copy(new char[bytes.size() + 1]);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    return std::unique_ptr<si_dir>(
        CreateZipDir(new buf_ifile<char>(std::move(copy), bytes.size())));
}

std::unique_ptr<si_dir> OpenPath(const std::string& path) {
    // The path must be absolute, since it is resolved from the root directory. A null result
    // stands for a file that cannot be opened as well as for one that holds no archive.
    posix_dir root("/");
    si_file* file = root.OpenI(U16(path).c_str(), true);
    if (!file)
        return nullptr;
    // An archive needs a file that can be read at random positions. One that cannot is deleted
    // here, as nobody else has taken it over.
    auto* random = dynamic_cast<ri_file*>(file);
    if (!random) {
        delete file;
        return nullptr;
    }
    return std::unique_ptr<si_dir>(CreateZipDir(random));
}

// Reads an entry to its end in pieces of the given size; the last error is left in the file.
std::string ReadAll(si_file& file, size_t piece) {
    std::string out;
    std::vector<char> buffer(piece);
    for (;;) {
        // Cleared before each read. A count of 0 ends the loop both at the end and on failure, so
        // callers look at Bad to tell them apart.
        size_t count = 0;
        file.Read(buffer.data(), piece, &count);
        if (count == 0)
            return out;
        out.append(buffer.data(), count);
    }
}

std::vector<std::string> Names(si_dir& archive) {
    std::vector<std::string> names;
    std::unique_ptr<i_dir::iterator> entry(archive.GetIterator());
    // Also copes with a missing iterator, which gives an empty list.
    for (; entry && !entry->Bad(); entry->Next())
        names.push_back(Common::ToUtf8(entry->GetName()));
    return names;
}

// Error output is joined to the result, so a command that should be silent can be checked for
// empty text.
std::string Shell(const std::string& command) { return RunCommand(command + " 2>&1"); }

class ZipFileTest : public TestSupport::TempDirTest {};

// ---- archives made by the zip command

TEST_F(ZipFileTest, StoredAndDeflatedEntriesReadBackInSmallAndLargePieces) {
    const std::string data = SampleData(200000, 1);
    Dir.Write("data.bin", data);
    Dir.Write("small.txt", "tiny");
    for (const char* level : {"-0", "-9"}) {
        SCOPED_TRACE(level);
        const std::string zip = Dir.File(std::string("a") + level + ".zip");
        Shell("cd " + Dir.Path() + " && zip -q " + level + " " + zip + " data.bin small.txt");
        auto archive = OpenPath(zip);
        ASSERT_TRUE(archive);
        // One byte at a time carries the decompression state across 200000 calls. A piece of 1 MiB
        // asks for more than the entry holds in a single call.
        for (size_t piece : {size_t{1}, size_t{1} << 20}) {
            auto file = Own(archive->OpenI(u"data.bin", false));
            ASSERT_TRUE(file) << Message(archive->TakeLastError());
            EXPECT_EQ(file->GetSize(), data.size());
            std::string read = ReadAll(*file, piece);
            EXPECT_FALSE(file->Bad()) << Message(file->TakeLastError());
            EXPECT_TRUE(read == data) << "piece " << piece << ", got " << read.size() << " bytes";
        }
        auto small = Own(archive->OpenI(u"small.txt", false));
        ASSERT_TRUE(small);
        EXPECT_EQ(ReadAll(*small, 100), "tiny");
        // An entry moves only forward.
        small->Rewind();
        EXPECT_EQ(small->TakeLastError().GetCode(), 0x4000Eu);
    }
}

TEST_F(ZipFileTest, ListsTheNamesUnzipLists) {
    Shell("mkdir -p " + Dir.File("tree/de/deep") + " && cd " + Dir.File("tree") +
          " && echo a > top.txt && echo b > de/messages.xml && echo c > de/deep/x.bin");
    const std::string zip = Dir.File("tree.zip");
    Shell("cd " + Dir.File("tree") + " && zip -q -r " + zip + " .");
    auto archive = OpenPath(zip);
    ASSERT_TRUE(archive);
    std::string listed;
    for (const std::string& name : Names(*archive))
        listed += name + "\n";
    // unzip prints one name to a line in directory order, so the order is checked along with the
    // names.
    EXPECT_EQ(listed, RunCommand("unzip -Z1 " + zip));
    EXPECT_NE(listed.find("de/deep/\n"), std::string::npos);  // directories are plain entries

    // Other letter case and "\" separators find the entry; the archive is flat.
    auto file = Own(archive->OpenI(u"DE\\MESSAGES.XML", false));
    ASSERT_TRUE(file);
    EXPECT_EQ(ReadAll(*file, 64), "b\n");
    const char16_t* path = u"de\\deep\\X.BIN";
    auto parent = Own(archive->OpenParentDir(&path));
    ASSERT_TRUE(parent);
    // The archive has no real subdirectories, so the parent of any entry is the archive and the
    // path is not shortened to its last part.
    EXPECT_EQ(Common::ToUtf8(path), "de\\deep\\X.BIN");
    EXPECT_TRUE(Own(parent->OpenI(path, false)));
    EXPECT_TRUE(Own(archive->OpenDir(u".")));
    // Refused even though "de/" is listed, because that is only an entry with this name. "." is
    // accepted since it means the archive itself.
    EXPECT_FALSE(Own(archive->OpenDir(u"de")));
    EXPECT_EQ(archive->TakeLastError().GetCode(), 0x4000Eu);
    EXPECT_FALSE(Own(archive->OpenI(u"missing", false)));
    EXPECT_EQ(archive->TakeLastError().GetCode(), 0x40002u);
}

TEST_F(ZipFileTest, FindsTheArchiveBehindACommentOrOtherData) {
    Dir.Write("entry.txt", "payload");
    const std::string zip = Dir.File("c.zip");
    Shell("cd " + Dir.Path() + " && zip -q " + zip + " entry.txt");
    std::string plain = TestSupport::TempDir::Read(zip);
    // 22 bytes are an end record alone, so a larger file has something in it.
    ASSERT_GT(plain.size(), 22u);

    struct Case {
        const char* Name;
        std::string Bytes;
        bool Opens;
    };
    auto withComment = [&](size_t length) {
        std::string bytes = plain;
        // The file has no comment yet, so its last two bytes are the comment length. 1000 is
        // 0x03E8 and is stored as E8 03.
        bytes[bytes.size() - 2] = static_cast<char>(length & 0xFF);
        bytes[bytes.size() - 1] = static_cast<char>(length >> 8 & 0xFF);
        return bytes + std::string(length, 'c');
    };
    const std::string elf = TestSupport::TempDir::Read("/bin/true");
    // The search covers the last 65535 bytes: 65513 + 22 just fits, and 65514 + 22 is one too
    // many. Behind /bin/true the stored offsets no longer count from the start of the file, so
    // they have to be shifted. The last 23 bytes hold a whole end record but not the directory it
    // points to.
    const Case cases[] = {
        {"comment of 1000 bytes", withComment(1000), true},
        {"comment of 65513 bytes", withComment(65513), true},
        {"comment of 65514 bytes", withComment(65514), false},
        {"appended to /bin/true", elf + plain, true},
        {"23 bytes", plain.substr(plain.size() - 23), false},
        {"no entries", std::string(8, 'x') + std::string("PK\x05\x06", 4) + std::string(18, '\0'),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto archive = OpenBytes(c.Bytes);
        ASSERT_EQ(archive != nullptr, c.Opens);
        if (!archive)
            continue;
        auto file = Own(archive->OpenI(u"entry.txt", false));
        ASSERT_TRUE(file);
        EXPECT_EQ(ReadAll(*file, 3), "payload");
        EXPECT_FALSE(file->Bad()) << Message(file->TakeLastError());
    }

    // The comment made by the zip command itself.
    Shell("head -c 1000 /dev/zero | tr '\\0' 'k' | zip -q -z " + zip);
    // Confirms that zip really stored the 1000 bytes, as otherwise the next check would only open
    // the plain archive again.
    ASSERT_GE(TestSupport::TempDir::Read(zip).size(), plain.size() + 1000);
    EXPECT_TRUE(OpenPath(zip));
}

TEST_F(ZipFileTest, OpensAnArchiveFromAnElfSection) {
    Dir.Write("inside.txt", "from the section");
    const std::string zip = Dir.File("s.zip");
    const std::string elf = Dir.File("tool");
    Shell("cd " + Dir.Path() + " && zip -q " + zip + " inside.txt");
    // objcopy is silent when it succeeds, so any text is a failure.
    std::string out = Shell("objcopy --add-section .zip=" + zip + " /bin/true " + elf);
    ASSERT_TRUE(out.empty()) << out;
    // Data behind the ELF file puts the archive out of reach of the search from the end, so
    // only the section table can find it.
    Shell("head -c 70000 /dev/zero >> " + elf);
    auto archive = OpenPath(elf);
    ASSERT_TRUE(archive);
    auto file = Own(archive->OpenI(u"inside.txt", false));
    ASSERT_TRUE(file);
    EXPECT_EQ(ReadAll(*file, 1000), "from the section");
    EXPECT_FALSE(file->Bad());
    // Without the section the same file holds no reachable archive.
    Shell("objcopy --remove-section .zip " + elf + " " + elf + ".bare && head -c 70000 "
          "/dev/zero >> " + elf + ".bare");
    EXPECT_FALSE(OpenPath(elf + ".bare"));
}

TEST_F(ZipFileTest, ADamagedCrcFailsAfterTheLastByte) {
    const std::string data = SampleData(100000, 2);
    Dir.Write("data.bin", data);
    const std::string zip = Dir.File("d.zip");
    Shell("cd " + Dir.Path() + " && zip -q -9 " + zip + " data.bin");
    std::string bytes = TestSupport::TempDir::Read(zip);
    // The CRC sits at 14 in the local header and at 16 in the central entry.
    const size_t central = bytes.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    ASSERT_EQ(bytes.compare(0, 4, "PK\x03\x04"), 0);
    // Both copies get the same change, so the headers still agree and the entry opens. Only the
    // checksum computed from the data can then reveal the damage.
    bytes[14] ^= 0x55;
    bytes[central + 16] ^= 0x55;
    auto archive = OpenBytes(bytes);
    ASSERT_TRUE(archive);
    auto file = Own(archive->OpenI(u"data.bin", false));
    ASSERT_TRUE(file);
    // Exactly as long as the entry, so the read stops at the last byte without asking for more.
    std::string read(data.size(), '\0');
    size_t count = 0;
    file->Read(read.data(), read.size(), &count);
    EXPECT_EQ(count, data.size());
    EXPECT_FALSE(file->Bad());  // all bytes arrive; the check comes with the next read
    EXPECT_TRUE(read == data);
    char more;
    file->Read(&more, 1, &count);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(file->TakeLastError().GetCode(), 0x4000Du);
}

TEST_F(ZipFileTest, OtherCompressionMethodsAreNotSupported) {
    Dir.Write("data.txt", SampleData(5000, 3));
    const std::string zip = Dir.File("b.zip");
    Shell("cd " + Dir.Path() + " && zip -q -Z bzip2 " + zip + " data.txt");
    auto archive = OpenPath(zip);
    ASSERT_TRUE(archive);
    auto file = Own(archive->OpenI(u"data.txt", false));
    ASSERT_TRUE(file);  // the object comes back and carries the failure
    EXPECT_EQ(file->TakeLastError().GetCode(), 0x4000Eu);
    // The failure belongs to this entry alone; the archive stays usable for others.
    EXPECT_TRUE(archive->TakeLastError().IsSuccess());
}

// ---- hand-made archives

TEST_F(ZipFileTest, IteratesEntriesWithIdentifiersAndRawNameBytes) {
    const std::string bytes = MakeArchive(
        {{"caf\xE9.txt", "one"}, {"de\\messages.xml", "two"}, {"last", ""}});
    auto archive = OpenBytes(bytes);
    ASSERT_TRUE(archive);
    std::unique_ptr<i_dir::iterator> entry(archive->GetIterator());
    ASSERT_TRUE(entry);
    // The byte E9 is not valid UTF-8 by itself and comes out as the character with that number.
    EXPECT_EQ(Common::String(entry->GetName()), u"caf\u00E9.txt");
    EXPECT_EQ(entry->GetSize(), 3u);
    EXPECT_EQ(entry->GetType(), ENTRY_REGULAR);
    entry->Next();
    // Taken at the second entry and used after the iterator has moved on, so it must not depend on
    // where the iterator stands.
    auto second = Own(entry->GetIdentifier());
    entry->Next();
    EXPECT_EQ(Common::String(entry->GetName()), u"last");
    entry->Next();
    EXPECT_EQ(entry->TakeLastError().GetCode(), 0x40002u);

    auto clone = Own(second->Clone());
    EXPECT_EQ(archive->CompareIdentifiers(second.get(), clone.get()), 0);
    // Taken after the walk has ended, so it cannot stand for the second entry, and the comparison
    // gives 1.
    auto third = Own(entry->GetIdentifier());
    EXPECT_EQ(archive->CompareIdentifiers(second.get(), third.get()), 1);
    std::unique_ptr<i_dir::iterator> again(archive->GetIterator(second.get()));
    ASSERT_TRUE(again);
    EXPECT_EQ(Common::String(again->GetName()), u"de\\messages.xml");
    // This entry cannot be reached by name because of its stored "\", as shown below, but its
    // identifier opens it.
    auto file = Own(archive->OpenI(clone.get(), false));
    ASSERT_TRUE(file);
    EXPECT_EQ(ReadAll(*file, 10), "two");

    // A stored "\" is matched by nothing, a stored "/" only by "/" or "\".
    EXPECT_FALSE(Own(archive->OpenI(u"de\\messages.xml", false)));
    EXPECT_FALSE(Own(archive->OpenI(u"de/messages.xml", false)));
    EXPECT_TRUE(Own(archive->OpenI(u"CAF\u00E9.TXT", false)));

    // Keys from another archive or of no archive are refused.
    auto other = OpenBytes(bytes);
    // Both archives hold the same bytes, so the refusal depends on which archive object made the
    // identifier, not on the contents.
    EXPECT_FALSE(Own(other->OpenI(second.get(), false)));
    EXPECT_EQ(other->TakeLastError().GetCode(), 0x40007u);
    // The cast chooses the overload for identifiers, since a bare nullptr would fit the one for
    // names too.
    EXPECT_FALSE(Own(other->GetIterator(static_cast<const file_identifier*>(nullptr))));
    EXPECT_EQ(other->TakeLastError().GetCode(), 0x40011u);
    // The earlier end error was taken, so the iterator must run into the end once more to hold a
    // failure. An iterator can otherwise serve as a key itself.
    entry->Next();
    EXPECT_FALSE(Own(archive->OpenI(entry.get(), false)));  // the iterator holds a failure
    EXPECT_EQ(archive->TakeLastError().GetCode(), 0x40007u);
}

TEST_F(ZipFileTest, LocalHeaderMustAgreeWithTheDirectory) {
    RawEntry entry{"x.bin", "content"};
    std::string bytes = MakeArchive({entry});
    // Local compressed size at 18, general purpose flags at 6.
    std::string wrongSize = bytes;
    // The local header now says 1 byte while the directory still says 7.
    wrongSize[18] = 1;
    std::string withDescriptor = wrongSize;
    // Flag 0x08 means that the sizes follow the data, so the ones in the local header do not count
    // and the directory's 7 bytes are used.
    withDescriptor[6] = 0x08;
    std::string badSignature = bytes;
    badSignature[0] = 'Q';
    std::string methodTwelve = MakeArchive({{"x.bin", "content", 12}});
    std::string pastTheEnd = bytes;  // local header offset far behind the file's end
    const size_t central = bytes.find("PK\x01\x02");
    // The offset is stored low byte first, so bytes 42 and 45 make it 0x1000007F, about 268
    // million, in a file of 115 bytes.
    pastTheEnd[central + 42] = '\x7F';
    pastTheEnd[central + 45] = '\x10';

    const struct {
        const char* Name;
        // A reference, so the strings above must outlive this table.
        const std::string& Bytes;
        uint32_t Code;
    } cases[] = {
        {"sizes differ", wrongSize, 0x4000D},
        {"sizes differ with a data descriptor", withDescriptor, 0},
        {"bad signature", badSignature, 0x4000D},
        {"method 12", methodTwelve, 0x4000E},
        {"header beyond the file", pastTheEnd, 0x4000D},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto archive = OpenBytes(c.Bytes);
        // Opens in each case, because the damage is noticed only when the entry is opened.
        ASSERT_TRUE(archive);
        auto file = Own(archive->OpenI(u"x.bin", false));
        ASSERT_TRUE(file);
        EXPECT_EQ(file->TakeLastError().GetCode(), c.Code);
        if (c.Code == 0) {
            EXPECT_EQ(ReadAll(*file, 4), "content");
        }
    }
}

// Randomly damaged archives must open and read without ever touching memory outside what the
// archive describes; failures are reported, never a crash (the sanitizers watch).
TEST_F(ZipFileTest, DamagedArchivesNeverCrash) {
    Dir.Write("a.txt", SampleData(3000, 4));
    Dir.Write("b.bin", SampleData(20000, 5));
    const std::string zip = Dir.File("f.zip");
    Shell("cd " + Dir.Path() + " && zip -q -9 " + zip + " a.txt b.bin && printf 'abc' | zip -q -z " +
          zip);
    Shell("cd " + Dir.Path() + " && zip -q small.zip a.txt && objcopy --add-section .zip=small.zip "
          "/bin/true elf");
    const std::string bases[] = {TestSupport::TempDir::Read(zip),
                                 MakeArchive({{"one", "1111"}, {"two/", ""}, {"three", "333"}}),
                                 TestSupport::TempDir::Read(Dir.File("elf"))};
    ASSERT_FALSE(bases[2].empty());
    // The fixed seed makes each run damage the same places in the same way.
    std::mt19937 random(12345);
    int opened = 0;
    for (int round = 0; round < 3000; ++round) {
        const size_t kind = static_cast<size_t>(round % 3);
        std::string bytes = bases[kind];
        const int edits = 1 + static_cast<int>(random() % 6);
        for (int i = 0; i < edits; ++i) {
            size_t at = random() % bytes.size();
            // Damage the records (the end of an archive, the header and section table of an
            // ELF file) more often than the data.
            if (random() % 2)
                at = bytes.size() - 1 - random() % std::min<size_t>(bytes.size(), 120);
            else if (kind == 2)
                at = random() % 64;
            switch (random() % 3) {
                case 0: bytes[at] = static_cast<char>(random()); break;
                case 1: bytes[at] = static_cast<char>(0xFF); break;
                case 2:
                    // Cutting keeps at least one byte, since the next edit takes a remainder by
                    // the size and would divide by zero. The ELF base is not cut.
                    if (kind != 2)
                        bytes.resize(std::max<size_t>(at, 1));
                    break;
            }
        }
        auto archive = OpenBytes(bytes);
        if (!archive)
            continue;
        // Counted so that the test cannot pass merely because nearly all damaged archives were
        // refused before any entry was read.
        ++opened;
        std::unique_ptr<i_dir::iterator> entry(archive->GetIterator());
        // The bound of 100 keeps a damaged directory from stretching the round.
        for (int n = 0; entry && !entry->Bad() && n < 100; entry->Next(), ++n) {
            auto file = Own(archive->OpenI(entry.get(), false));
            if (file)
                ReadAll(*file, 1 + random() % 5000);
            // Looking the entry up by its damaged name takes another path than opening it by the
            // iterator. The result does not matter here.
            Own(archive->OpenI(entry->GetName(), false));
        }
    }
    EXPECT_GT(opened, 100);
}

}  // namespace
