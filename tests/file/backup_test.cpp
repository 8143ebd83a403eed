/*
 * Checks backup and restore of files, directories, links and fifos with an in-memory chunk stream
 * in place of a real archive. A backup from the fixture's src directory fills a MemoryProvider
 * with numbered chunks through MemoryWriter, and the tests compare those chunks with bytes built
 * by the small helpers. A restore reads chunks back through NextChunk into dst, either those of a
 * backup or ones put together by hand with Add. Both directions report to an optional
 * RecordingCallback, which can also cancel them. The provider's read position does not rewind by
 * itself, so it must be set to 0 before its chunks are read again.
 */
#include "file/backup.h"
#include "file/backup_restore.h"
#include "file/buf_ifile.h"
#include "file/file_errors.h"
#include "file/file_identifier.h"
#include "file/posix_backup.h"
#include "file/posix_dir.h"
#include "file_test_util.h"
#include "support/assertion_guard.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace FileTest;

namespace {

using Bytes = std::vector<uint8_t>;

// ---- byte helpers

Bytes Le16(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
// Shifts the value out low byte first, so the result does not depend on the byte order of the
// host: Le32(0x10) is 10 00 00 00.
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// Low half first, then the high half: 1048576 (0x100000) becomes 00 00 10 00 00 00 00 00.
Bytes Le64(uint64_t v) {
    Bytes out = Le32(static_cast<uint32_t>(v));
    Bytes high = Le32(static_cast<uint32_t>(v >> 32));
    out.insert(out.end(), high.begin(), high.end());
    return out;
}
// Adds no terminating zero; callers append Bytes{0} where the format wants one.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Two bytes per code unit, low byte first and without a terminator, so u"abcd" gives 8 bytes.
Bytes Utf16(const std::u16string& s) {
    Bytes out;
    for (char16_t c : s) {
        out.push_back(uint8_t(c));
        out.push_back(uint8_t(c >> 8));
    }
    return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The POSIX item record of chunk 6.
Bytes PosixRecord(uint32_t size, uint32_t type, uint32_t uid, uint32_t gid, uint32_t mode,
                  const Bytes& rest = {}) {
    // The five words take 20 bytes and rest follows them. The size is written as given, not
    // computed from rest, which lets the malformed cases state a size that does not fit.
    return Cat({Le32(size), Le32(type), Le32(uid), Le32(gid), Le32(mode), rest});
}
// One extended-attribute record of chunk 7.
Bytes XattrRecord(const std::string& name, const std::string& value) {
    // The name length counts the terminating zero, the value length has none to count.
    // "user.comment" with "hello" gives lengths 13 and 5, and 2 + 8 + 13 + 5 = 28 bytes in total.
    return Cat({Le16(uint32_t(name.size() + 1)), Le64(value.size()), Text(name), Bytes{0},
                Text(value)});
}
// One stream of a chunk 2.
Bytes WinntStream(uint32_t id, const Bytes& data, uint32_t nameSize = 0) {
    // A 20-byte header (4 + 4 + 8 + 4) and then the data. The size field covers all of data, so
    // for id 9 it includes the 8-byte offset that the callers put in front.
    return Cat({Le32(id), Le32(0), Le64(data.size()), Le32(nameSize), data});
}

// ---- the in-test chunk provider

struct Chunk {
    uint32_t Kind = 0;
    // One element per Commit call, so a test can check the block boundaries as well as the joined
    // bytes.
    std::vector<Bytes> Commits;
    // Set when the writer is destroyed; a writer that is never deleted leaves it false.
    bool Ended = false;
    Bytes Payload() const {
        Bytes all;
        for (const Bytes& c : Commits)
            all.insert(all.end(), c.begin(), c.end());
        return all;
    }
};

// Declared ahead because the writer holds a reference to the provider while the provider creates
// writers. The writer's members that reach into the provider are therefore defined after both
// classes.
class MemoryProvider;

// Appends to one chunk of the provider. It keeps the index and not a pointer, since Chunks is a
// vector and may move its elements when another chunk is created. The provider must outlive the
// writer, because the destructor still writes to it.
class MemoryWriter : public BackupChunkWriter {
public:
    MemoryWriter(MemoryProvider& provider, size_t index) : Provider(provider), Index(index) {}
    ~MemoryWriter() override;
    // Size is the payload alone; the 8 bytes in front are reached only through Offset and are
    // checked again in Commit.
    raw_data* AllocateBuffer(uint64_t size) override {
        auto* block = new raw_data;
        // Room of our own before the payload, filled so that a payload written at Buffer
        // instead of Buffer + Offset shows.
        block->Buffer = new unsigned char[size + 8];
        std::memset(block->Buffer, 0xEE, 8);
        block->Offset = 8;
        block->Size = size;
        return block;
    }
    void Commit(std::unique_ptr<raw_data>& block) override;

private:
    MemoryProvider& Provider;
    size_t Index;
};

// Serves both ends of the stream: CreateChunk collects what a backup writes, and NextChunk hands
// the same chunks to a restore in the order of their creation.
class MemoryProvider : public BackupStreamProvider {
public:
    std::vector<Chunk> Chunks;
    uint32_t RefuseKind = 0;       // CreateChunk of this kind is refused
    bool FailAtEnd = false;        // NextChunk fails instead of reporting the end
    // Index of the chunk NextChunk gives next. It stays at the end after a full read.
    size_t ReadAt = 0;

    // Adds an open chunk without commits and returns a new writer for it, which the caller has to
    // delete, as that is what marks the chunk as ended. A refusal sets LastError before returning
    // null, and the tests expect that very error in the chain.
    BackupChunkWriter* CreateChunk(uint32_t kind) override {
        // The default RefuseKind of 0 matches as well, so a request for kind 0 would be refused.
        if (kind == RefuseKind) {
            LastError = MakeFileError(0x40004, COMMON_LINE_TAG);
            return nullptr;
        }
        Chunks.push_back(Chunk{kind, {}, false});
        return new MemoryWriter(*this, Chunks.size() - 1);
    }
    // Null stands for both the end and a failure; LastError tells the two apart. The commits are
    // joined, so a reader does not see where one block ended and the next began.
    i_file* NextChunk(uint8_t* kind) override {
        if (ReadAt >= Chunks.size()) {
            if (FailAtEnd)
                LastError = MakeFileError(0x40001, COMMON_LINE_TAG);
            return nullptr;
        }
        const Chunk& chunk = Chunks[ReadAt++];
        *kind = static_cast<uint8_t>(chunk.Kind);
        Bytes payload = chunk.Payload();
        // The array is one byte longer than the payload, but the stream is given payload.size() as
        // its length, so the extra byte does not count as content.
        std::unique_ptr<char[]> copy(new char[payload.size() + 1]);
        std::copy(payload.begin(), payload.end(), copy.get());
        return new buf_ifile<char>(std::move(copy), payload.size());
    }
    // Puts in a finished chunk as if written in one commit. An empty payload gives one empty
    // commit here, whereas the backup of an empty file gives no commit at all.
    void Add(uint32_t kind, const Bytes& payload) {
        Chunks.push_back(Chunk{kind, {payload}, true});
    }
    std::vector<uint32_t> Kinds() const {
        std::vector<uint32_t> kinds;
        for (const Chunk& c : Chunks)
            kinds.push_back(c.Kind);
        return kinds;
    }
    // Gives the first chunk of the kind, or null. The pointer refers into Chunks and must not be
    // used after another chunk is added.
    const Chunk* Find(uint32_t kind) const {
        for (const Chunk& c : Chunks)
            if (c.Kind == kind)
                return &c;
        return nullptr;
    }
};

MemoryWriter::~MemoryWriter() { Provider.Chunks[Index].Ended = true; }

// Checks the guard bytes first. A failed ASSERT_TRUE returns from this void function at once, so a
// block with damaged guard bytes is not recorded.
void MemoryWriter::Commit(std::unique_ptr<raw_data>& block) {
    ASSERT_TRUE(std::all_of(block->Buffer, block->Buffer + 8, [](unsigned char b) {
        return b == 0xEE;
    })) << "payload written before Offset";
    // The bytes are copied into the provider, so the block can be released right after; the
    // caller's pointer is empty when this returns.
    Provider.Chunks[Index].Commits.emplace_back(block->Buffer + block->Offset,
                                                block->Buffer + block->Offset + block->Size);
    block.reset();
}

// Records what it is told and gives preset answers. Cancellation hangs on the number of progress
// reports and not on time, so a canceled run stops at the same block each time.
class RecordingCallback : public BackupCallback {
public:
    std::vector<uint64_t> ProgressValues;
    int CancelAfter = -1;  // canceled once this many progress reports were made
    // What Ask4SecurityWriting returns. With 2 the restore goes on after a failed owner change,
    // with 0 it fails.
    int Answer = 2;
    int Asked = 0;
    Common::Error AskedError;
    std::u16string AskedPath;

    void Progress(uint64_t value) override { ProgressValues.push_back(value); }
    // A negative CancelAfter never cancels. With 1 the answer turns true after the first report,
    // so the backup of 40000 bytes stops after one block of 16384.
    bool IsCanceled() override {
        return CancelAfter >= 0 && ProgressValues.size() >= static_cast<size_t>(CancelAfter);
    }
    // Copies the error and the path, so both can be checked after the call. The path must not be
    // null.
    int Ask4SecurityWriting(const Common::Error& error, const char16_t* path) override {
        ++Asked;
        AskedError = error;
        AskedPath = path;
        return Answer;
    }
};

// ---- file-system helpers

constexpr int64_t Mtime = 1600000000123;  // milliseconds

// Sets access and modification time to the same value: 1600000000123 ms becomes 1600000000 s and
// 123000000 ns. A negative ms can give a negative nanosecond part, which the system call rejects.
void SetTimes(const std::string& path, int64_t ms) {
    const timespec t = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    const timespec times[2] = {t, t};
    // Without AT_SYMLINK_NOFOLLOW the call would go to the target of a link, and the links in
    // these tests point to targets that do not exist.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The reverse of SetTimes; anything finer than a millisecond is cut off.
int64_t MtimeOf(const struct stat& s) {
    return int64_t(s.st_mtim.tv_sec) * 1000 + s.st_mtim.tv_nsec / 1000000;
}

// Looks at a link itself and not at its target. If the call fails, the failure is recorded and the
// caller goes on with a zeroed structure.
struct stat Lstat(const std::string& path) {
    struct stat s = {};
    EXPECT_EQ(lstat(path.c_str(), &s), 0) << path;
    return s;
}

// The names in a directory without "." and "..". A path that cannot be opened gives an empty set,
// just as an empty directory does.
std::set<std::string> Entries(const std::string& path) {
    std::set<std::string> names;
    DIR* d = opendir(path.c_str());
    if (!d)
        return names;
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.insert(e->d_name);
    closedir(d);
    return names;
}

// The user attributes as getfattr prints them, the referee for what was written.
std::string UserXattrs(const std::string& path) {
    // The path is put between single quotes for the shell, so it must not contain one. grep drops
    // the comment line with the file name; the blank line getfattr prints after a file stays,
    // hence the double newline in the expected text. Without user attributes the result is empty.
    return RunCommand("getfattr --absolute-names -e hex -d -m '^user\\.' '" + path +
                      "' 2>/dev/null | grep -v '^#'");
}

// Finds out by setting an attribute on a probe file, as support depends on the file system. The
// probe is removed again, which matters because other tests require dst to be empty.
bool UserXattrsSupported(const std::string& directory) {
    const std::string probe = directory + "/.xattr-probe";
    int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd < 0)
        return false;
    const bool ok = fsetxattr(fd, "user.probe", "1", 1, 0) == 0;
    ::close(fd);
    ::unlink(probe.c_str());
    return ok;
}

// Every code of the cause chain, outermost first.
std::vector<uint32_t> Codes(const Common::Error& error) {
    // Walks down until a sub-error is a success. A canceled backup gives {0x40019, 0x4000F}: the
    // wrapper first, then the cause. A success gives an empty list, so at(0) on it throws and
    // fails the test.
    std::vector<uint32_t> codes;
    for (Common::Error e = error; !e.IsSuccess(); e = e.GetSubError())
        codes.push_back(e.GetCode());
    return codes;
}

// "<null>" marks a missing parameter or an error without info, so neither can pass for an empty
// text.
std::string Text16Parameter(const Common::Error& error, const char* name) {
    const Common::ErrorInfo* info = error.GetInfo();
    const char16_t* text = info ? info->Ops->GetText16Parameter(info, name) : nullptr;
    return text ? Common::ToUtf8(text) : "<null>";
}

// Gives each test its own src and dst below the temporary directory, and the Backup and Restore
// calls that work between them.
class BackupTest : public TestSupport::TempDirTest {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(Src().c_str(), 0755), 0);
        ASSERT_EQ(mkdir(Dst().c_str(), 0755), 0);
    }
    std::string Src() const { return Dir.File("src"); }
    std::string Dst() const { return Dir.File("dst"); }
    std::unique_ptr<posix_dir> Open(const std::string& path) {
        return std::make_unique<posix_dir>(path);
    }
    std::unique_ptr<file_identifier> IdOf(posix_dir& dir, const std::string& name) {
        // A missing entry is recorded as a test failure and gives null, the value Backup otherwise
        // passes for the directory itself.
        auto entry = Own(dir.GetIterator(U16(name).c_str()));
        EXPECT_TRUE(entry) << name;
        return entry ? Own(entry->GetIdentifier()) : nullptr;
    }
    // Backs up an entry of the source directory (empty name: the directory itself).
    Common::Error Backup(MemoryProvider& provider, const std::string& name, bool posix = true,
                         uint32_t flags = 0, BackupCallback* callback = nullptr) {
        // With posix set the tests expect the attribute chunk 7 in the stream; CommonBackupFile,
        // used without it, ends with the item record 6.
        auto dir = Open(Src());
        auto id = name.empty() ? nullptr : IdOf(*dir, name);
        BackupOptions options{&provider, callback, flags};
        return posix ? PosixBackupFile(dir.get(), id.get(), options)
                     : CommonBackupFile(dir.get(), id.get(), options);
    }
    // Restores the provider's chunks as the named entry of the target directory.
    Common::Error Restore(MemoryProvider& provider, const std::string& name,
                          BackupCallback* callback = nullptr, uint32_t flags = 0) {
        auto dir = Open(Dst());
        // Rewinds the provider, so one that was just filled or already read can be restored from
        // its first chunk.
        provider.ReadAt = 0;
        BackupOptions options{&provider, callback, flags};
        return PosixRestoreFile(dir.get(), dir->GetFullPath(), U16(name).c_str(), options);
    }
};

// ---- backup

TEST_F(BackupTest, FileOf40000BytesGivesAttributesDataInBlocksTimesAndItsRecord) {
    std::string content(40000, '\0');
    // 16384 is a multiple of 256, so i * 7 alone would repeat the same bytes in each block. The i
    // / 251 term adds 65 or 66 from one block to the next, which makes a swapped or repeated block
    // show.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = char(i * 7 + i / 251);
    const std::string path = Dir.Write("src/data", content);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    // Giving a file to another owner needs privileges, so this test has to run as root.
    ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
    // Comes after the content is written, since writing sets a new modification time.
    SetTimes(path, Mtime);

    MemoryProvider provider;
    RecordingCallback callback;
    ASSERT_TRUE(Backup(provider, "data", false, 0, &callback).IsSuccess());

    EXPECT_EQ(provider.Kinds(), (std::vector<uint32_t>{1, 4, 5, 6}));
    for (const Chunk& c : provider.Chunks)
        EXPECT_TRUE(c.Ended) << "chunk " << c.Kind;
    EXPECT_EQ(provider.Chunks[0].Commits, std::vector<Bytes>{Le32(0)});
    std::vector<size_t> sizes;
    for (const Bytes& commit : provider.Chunks[1].Commits)
        sizes.push_back(commit.size());
    // 40000 = 2 * 16384 + 7232. The progress values below are running totals over these blocks,
    // not block sizes.
    EXPECT_EQ(sizes, (std::vector<size_t>{16384, 16384, 7232}));
    EXPECT_EQ(provider.Chunks[1].Payload(), Text(content));
    EXPECT_EQ(callback.ProgressValues, (std::vector<uint64_t>{16384, 32768, 40000}));
    // The modification time in milliseconds, followed by a second 64-bit value of zero.
    EXPECT_EQ(provider.Chunks[2].Commits, std::vector<Bytes>{Cat({Le64(Mtime), Le64(0)})});
    // Golden bytes of the item record: size 20, type 0, uid, gid, mode with its type bits.
    EXPECT_EQ(provider.Chunks[3].Commits,
              std::vector<Bytes>{Cat({Le32(20), Le32(0), Le32(1234), Le32(5678), Le32(0100640)})});
}

TEST_F(BackupTest, DirectoryLinkAndFifoGiveTheirRecords) {
    ASSERT_EQ(mkdir(Dir.File("src/sub").c_str(), 0750), 0);
    // Five UTF-16 units but six bytes in UTF-8. The record counts units, so a length taken from
    // the UTF-8 text would show.
    const std::u16string target = u"t\u00FCr/x";
    ASSERT_EQ(symlink(Common::ToUtf8(target).c_str(), Dir.File("src/link").c_str()), 0);
    ASSERT_EQ(mkfifo(Dir.File("src/pipe").c_str(), 0600), 0);
    // mkfifo applies the umask to its mode; chmod does not, so the mode is exact.
    ASSERT_EQ(chmod(Dir.File("src/pipe").c_str(), 0600), 0);
    SetTimes(Dir.File("src/link"), Mtime);
    SetTimes(Dir.File("src/pipe"), Mtime + 1000);

    struct Case {
        std::string Name;  // empty: the source directory itself
        std::vector<uint32_t> Kinds;
        Bytes Attributes;
        Bytes Record;
    };
    // The mode is read back from the disk because the umask may have taken bits from the 0755
    // given to mkdir.
    const struct stat self = Lstat(Src());
    // Directories have no times chunk 5. The link's record size is 34: 20 bytes of header, 2 for
    // the count, 10 for the five units and 2 for the final zero.
    const std::vector<Case> cases = {
        {"sub", {1, 6}, Le32(0x10), PosixRecord(20, 128, 0, 0, 040750)},
        {"", {1, 6}, Le32(0x10), PosixRecord(20, 128, 0, 0, self.st_mode)},
        {"link",
         {1, 5, 6},
         Le32(0),
         PosixRecord(24 + 2 * 5, 5, 0, 0, 0120777, Cat({Le16(5), Utf16(target), Le16(0)}))},
        {"pipe", {1, 5, 6}, Le32(0), PosixRecord(20, 3, 0, 0, 010600)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        MemoryProvider provider;
        ASSERT_TRUE(Backup(provider, c.Name, false).IsSuccess());
        EXPECT_EQ(provider.Kinds(), c.Kinds);
        EXPECT_EQ(provider.Find(1)->Payload(), c.Attributes);
        EXPECT_EQ(provider.Find(6)->Payload(), c.Record);
        // Null for directories, whose missing chunk 5 is already confirmed by Kinds. Link and pipe
        // times differ by a second, so a mix-up would show.
        if (const Chunk* times = provider.Find(5)) {
            EXPECT_EQ(times->Payload(), Cat({Le64(c.Name == "link" ? Mtime : Mtime + 1000),
                                             Le64(0)}));
        }
    }
}

TEST_F(BackupTest, FlagsChooseDataOnlyOrNoDataAndAnEmptyFileStillHasItsDataChunk) {
    Dir.Write("src/data", "payload");
    Dir.Write("src/empty", "");
    MemoryProvider dataOnly, noData, empty;
    ASSERT_TRUE(Backup(dataOnly, "data", false, BACKUP_FLAG_DATA_ONLY).IsSuccess());
    ASSERT_TRUE(Backup(noData, "data", false, BACKUP_FLAG_NO_DATA).IsSuccess());
    ASSERT_TRUE(Backup(empty, "empty", false).IsSuccess());
    EXPECT_EQ(dataOnly.Kinds(), std::vector<uint32_t>{4});
    EXPECT_EQ(dataOnly.Chunks[0].Payload(), Text("payload"));
    EXPECT_EQ(noData.Kinds(), (std::vector<uint32_t>{1, 5, 6}));
    EXPECT_EQ(empty.Kinds(), (std::vector<uint32_t>{1, 4, 5, 6}));
    // The data chunk is created and ended without a single commit, not with an empty one.
    EXPECT_TRUE(empty.Chunks[1].Commits.empty());
    EXPECT_TRUE(empty.Chunks[1].Ended);
}

TEST_F(BackupTest, FailuresAreWrappedWithThePathAndTheName) {
    Dir.Write("src/data", std::string(40000, 'x'));
    {
        MemoryProvider provider;
        RecordingCallback callback;
        callback.CancelAfter = 1;  // canceled between the first and the second block
        Common::Error error = Backup(provider, "data", true, 0, &callback);
        // The outer code says that the backup failed, the inner one why.
        EXPECT_EQ(Codes(error), (std::vector<uint32_t>{0x40019, 0x4000F}));
        EXPECT_EQ(Message(error), "Error occurred while backing up.");
        EXPECT_EQ(Message(error.GetSubError()), "Canceled.");
        // The path is that of the directory, with a closing slash; the entry is in the name
        // parameter.
        EXPECT_EQ(Text16Parameter(error, "path"), Src() + "/");
        EXPECT_EQ(Text16Parameter(error, "name"), "data");
        EXPECT_EQ(ParameterList(error), "path,name,$module");
        // The first block was committed before the cancellation was noticed.
        EXPECT_EQ(provider.Find(4)->Commits.size(), 1u);
        EXPECT_EQ(provider.Find(5), nullptr);  // nothing follows the failure
    }
    {
        MemoryProvider provider;
        provider.RefuseKind = 4;  // the provider's own error is the cause
        EXPECT_EQ(Codes(Backup(provider, "data")), (std::vector<uint32_t>{0x40019, 0x40004}));
    }
    {
        // Calls the function directly, since the fixture's Backup fills in a provider.
        auto dir = Open(Src());
        auto id = IdOf(*dir, "data");
        BackupOptions options;  // no provider
        EXPECT_EQ(Codes(CommonBackupFile(dir.get(), id.get(), options)),
                  (std::vector<uint32_t>{0x40019, 0x40003}));
    }
    {
        MemoryProvider provider;
        provider.RefuseKind = 7;  // the attribute chunk is refused: no wrapping
        EXPECT_EQ(Codes(Backup(provider, "data")), std::vector<uint32_t>{0x40004});
    }
}

TEST_F(BackupTest, ExtendedAttributesAreOneRecordPerAttributeInTheirOwnCommit) {
    if (!UserXattrsSupported(Src()))
        GTEST_SKIP() << "the file system of " << Src() << " has no user attributes";
    const std::string path = Dir.Write("src/data", "x");
    Dir.Write("src/plain", "y");
    ASSERT_EQ(symlink("data", Dir.File("src/link").c_str()), 0);
    // setfattr is the independent writer of the attributes.
    ASSERT_EQ(RunCommand("setfattr -n user.comment -v hello '" + path + "' && setfattr -n user.empty '" +
                         path + "' && echo ok"),
              "ok\n");

    MemoryProvider provider;
    ASSERT_TRUE(Backup(provider, "data").IsSuccess());
    const Chunk* attributes = provider.Find(7);
    ASSERT_NE(attributes, nullptr);
    EXPECT_TRUE(attributes->Ended);
    // The order in which a file system lists attributes is not fixed, so the records are compared
    // as a set. The count of commits is checked separately, as a set would hide a record written
    // twice.
    std::set<Bytes> records(attributes->Commits.begin(), attributes->Commits.end());
    EXPECT_EQ(records, (std::set<Bytes>{XattrRecord("user.comment", "hello"),
                                        XattrRecord("user.empty", "")}));
    EXPECT_EQ(attributes->Commits.size(), 2u);

    MemoryProvider plain, link;
    ASSERT_TRUE(Backup(plain, "plain").IsSuccess());
    ASSERT_NE(plain.Find(7), nullptr);
    // A file without user attributes still gets its chunk 7, with nothing in it.
    EXPECT_TRUE(plain.Find(7)->Commits.empty());
    ASSERT_TRUE(Backup(link, "link").IsSuccess());
    EXPECT_EQ(link.Kinds().back(), 7u);  // no inode flags or "GMFN" value for a link
}

// ---- round trip

TEST_F(BackupTest, RoundTripKeepsContentModeOwnerTimesAndUserAttributes) {
    const bool xattrs = UserXattrsSupported(Src());
    if (!xattrs)
        std::printf("[   NOTE   ] no user attributes on %s: attributes not checked\n",
                    Src().c_str());
    std::string content(50000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = char(i % 253);
    const std::string file = Dir.Write("src/file", content);
    ASSERT_EQ(chmod(file.c_str(), 04751), 0);
    if (xattrs) {
        // The value of user.b holds a zero byte and 0xff, so it survives only if values are
        // handled by length and not as text.
        ASSERT_EQ(RunCommand("setfattr -n user.a -v one '" + file +
                             "' && setfattr -n user.b -v 0x00ff01 '" + file + "' && echo ok"),
                  "ok\n");
    }
    ASSERT_EQ(mkdir(Dir.File("src/dir").c_str(), 0701), 0);
    ASSERT_EQ(symlink("../elsewhere/target", Dir.File("src/link").c_str()), 0);
    ASSERT_EQ(mkfifo(Dir.File("src/fifo").c_str(), 0640), 0);
    ASSERT_EQ(chmod(Dir.File("src/fifo").c_str(), 0640), 0);
    for (const char* name : {"file", "dir", "link", "fifo"}) {
        // lchown changes the link itself; chown would look for the target, which does not exist.
        ASSERT_EQ(lchown(Dir.File(std::string("src/") + name).c_str(), 1234, 5678), 0);
        SetTimes(Dir.File(std::string("src/") + name), Mtime);
    }
    // chmod leaves the modification time alone, so it may follow SetTimes.
    ASSERT_EQ(chmod(file.c_str(), 04751), 0);  // chown dropped the set-user-id bit

    for (const char* name : {"file", "dir", "link", "fifo"}) {
        SCOPED_TRACE(name);
        MemoryProvider provider;
        ASSERT_TRUE(Backup(provider, name).IsSuccess());
        Common::Error error = Restore(provider, name);
        ASSERT_TRUE(error.IsSuccess()) << Message(error) << " / " << Message(error.GetSubError());
        const struct stat before = Lstat(Dir.File(std::string("src/") + name));
        const struct stat after = Lstat(Dir.File(std::string("dst/") + name));
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, 1234u);
        EXPECT_EQ(after.st_gid, 5678u);
        // A directory's stream carries no times, and the time of the link is not compared.
        if (S_ISREG(before.st_mode) || S_ISFIFO(before.st_mode)) {
            EXPECT_EQ(MtimeOf(after), Mtime);
        }
    }
    EXPECT_EQ(TestSupport::TempDir::Read(Dir.File("dst/file")), content);
    // readlink writes no terminating zero; the zeroed array supplies it.
    char target[64] = {};
    ASSERT_GT(readlink(Dir.File("dst/link").c_str(), target, sizeof target), 0);
    EXPECT_STREQ(target, "../elsewhere/target");
    if (xattrs) {
        // 6f6e65 is "one" in hexadecimal.
        EXPECT_EQ(UserXattrs(Dir.File("dst/file")), "user.a=0x6f6e65\nuser.b=0x00ff01\n\n");
    }
}

// ---- restore

TEST_F(BackupTest, RestoreCreatesTheItemFromWhatTheStreamSays) {
    {
        MemoryProvider provider;  // only the item record of a regular file
        // With no data chunk to create the file, the record alone has to bring it about, with its
        // mode and owner.
        provider.Add(6, PosixRecord(20, 0, 1234, 5678, 0100604));
        ASSERT_TRUE(Restore(provider, "record").IsSuccess());
        const struct stat s = Lstat(Dir.File("dst/record"));
        EXPECT_TRUE(S_ISREG(s.st_mode));
        EXPECT_EQ(s.st_size, 0);
        EXPECT_EQ(s.st_mode & 07777, 0604u);
        EXPECT_EQ(s.st_uid, 1234u);
        EXPECT_EQ(s.st_gid, 5678u);
    }
    {
        MemoryProvider provider;  // nothing at all
        ASSERT_TRUE(Restore(provider, "empty").IsSuccess());
        EXPECT_TRUE(S_ISREG(Lstat(Dir.File("dst/empty")).st_mode));
    }
    for (int round = 0; round < 2; ++round) {  // the second round finds it existing
        MemoryProvider provider;
        // Attribute word 0x10 makes the item a directory before its record arrives.
        provider.Add(1, Le32(0x10));
        provider.Add(6, PosixRecord(20, 128, 0, 0, 040711));
        ASSERT_TRUE(Restore(provider, "dir").IsSuccess()) << round;
        EXPECT_EQ(Lstat(Dir.File("dst/dir")).st_mode, 040711u);
    }
    {
        MemoryProvider provider;  // a directory's attributes are not restored
        provider.Add(1, Le32(0x10));
        provider.Add(7, XattrRecord("user.x", "1"));
        ASSERT_TRUE(Restore(provider, "dir2").IsSuccess());
        EXPECT_TRUE(S_ISDIR(Lstat(Dir.File("dst/dir2")).st_mode));
        EXPECT_EQ(UserXattrs(Dir.File("dst/dir2")), "");
    }
    {
        Dir.Write("dst/plain", "old");  // a file is no directory
        MemoryProvider provider;
        provider.Add(1, Le32(0x10));
        const std::vector<uint32_t> codes = Codes(Restore(provider, "plain"));
        EXPECT_EQ(codes.at(0), 0x4001Au);
        EXPECT_EQ(codes.at(1), 0x40013u);
        // An item that was there before the restore is kept when the restore fails, unlike a file
        // the restore itself has made.
        EXPECT_EQ(TestSupport::TempDir::Read(Dir.File("dst/plain")), "old");
    }
}

TEST_F(BackupTest, WindowsStreamWithSparseBlocksGivesTheFullLength) {
    MemoryProvider provider;
    const Bytes block = Text("0123456789");
    // A stream of id 9 starts with an 8-byte file offset, followed by the data for that place. The
    // first puts ten bytes at 1048576; the last has an offset and no data, and so sets the length
    // to 4194304.
    provider.Add(2, Cat({WinntStream(9, Cat({Le64(1048576), block})),
                         WinntStream(7, Text("skipped"), 0),  // not understood: skipped
                         WinntStream(9, Le64(4194304))}));
    RecordingCallback callback;
    ASSERT_TRUE(Restore(provider, "sparse", &callback).IsSuccess());
    const std::string content = TestSupport::TempDir::Read(Dir.File("dst/sparse"));
    ASSERT_EQ(content.size(), 4194304u);
    EXPECT_EQ(content.substr(1048576, 10), "0123456789");
    EXPECT_EQ(std::count(content.begin(), content.end(), '\0'), 4194304 - 10);
    // Progress counts the ten bytes written, not the holes.
    EXPECT_EQ(callback.ProgressValues, std::vector<uint64_t>{10});

    MemoryProvider twice;  // a second unnamed data stream after data was written
    twice.Add(2, Cat({WinntStream(1, Text("abc")), WinntStream(1, Text("def"))}));
    EXPECT_EQ(Codes(Restore(twice, "twice")), (std::vector<uint32_t>{0x4001A, 0x4000D}));
    // The file already held "abc" when the second stream was refused, so this shows that it was
    // removed.
    EXPECT_FALSE(Entries(Dst()).count("twice"));
}

// Streams whose sizes do not fit what they hold: each is "The file is corrupted." under
// "Error occurred while recovering." and leaves nothing behind.
TEST_F(BackupTest, MalformedRecordsAreCorruptAndLeaveNothingBehind) {
    // Cases that begin with this chunk have a file on disk before the bad record comes, so they
    // also test the removal.
    const Bytes data = Text("some data");
    struct Case {
        const char* What;
        std::vector<std::pair<uint32_t, Bytes>> Chunks;
    };
    // Each case breaks one rule. Size 19 is one below the 20-byte header, and size 28 is stated
    // where only 24 bytes follow. A link record of 30 bytes has room for four units (20 + 2 + 8)
    // but claims 100. An attribute name of 5 + 251 = 256 characters is refused, while the 255 of
    // the check after the loop are restored. The five-byte attribute chunk is shorter than the 10
    // bytes of the two lengths.
    const std::vector<Case> cases = {
        {"link record without target", {{6, PosixRecord(20, 5, 0, 0, 0120777)}}},
        {"truncated item record", {{4, data}, {6, Bytes(12, 0)}}},
        {"record size above the cap", {{6, PosixRecord(2u << 20, 0, 0, 0, 0100644)}}},
        {"record size below its header", {{4, data}, {6, PosixRecord(19, 0, 0, 0, 0100644)}}},
        {"device record without numbers", {{6, PosixRecord(24, 1, 0, 0, 020644, Le32(1))}}},
        {"record ends before its size", {{6, PosixRecord(28, 2, 0, 0, 060644, Le32(1))}}},
        {"link target beyond the record",
         {{6, PosixRecord(30, 5, 0, 0, 0120777, Cat({Le16(100), Utf16(u"abcd")}))}}},
        {"link target with a zero unit",
         {{6, PosixRecord(30, 5, 0, 0, 0120777, Cat({Le16(3), Utf16(u"a"), Le16(0), Utf16(u"b"),
                                                     Le16(0)}))}}},
        {"directory, then a link", {{1, Le32(0x10)}, {6, PosixRecord(26, 5, 0, 0, 0120777,
                                                                     Cat({Le16(1), Utf16(u"x"),
                                                                          Le16(0)}))}}},
        {"attribute name too long", {{4, data}, {7, XattrRecord("user." + std::string(251, 'n'), "v")}}},
        {"attribute value too large",
         {{4, data}, {7, Cat({Le16(7), Le64(65537), Text("user.v"), Bytes{0}, Bytes(65537, 1)})}}},
        {"attribute value cut short", {{4, data}, {7, Cat({Le16(7), Le64(10), Text("user.v"),
                                                            Bytes{0}, Text("abc")})}}},
        {"attribute header cut short", {{4, data}, {7, Bytes(5, 0)}}},
        {"attribute name without its end", {{4, data}, {7, Cat({Le16(3), Le64(0), Text("abc")})}}},
        {"attribute name with a zero inside",
         {{4, data}, {7, Cat({Le16(4), Le64(0), Text("a"), Bytes{0}, Text("b"), Bytes{0}})}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        MemoryProvider provider;
        for (const auto& [kind, payload] : c.Chunks)
            provider.Add(kind, payload);
        Common::Error error = Restore(provider, "item");
        EXPECT_EQ(Codes(error).at(0), 0x4001Au);
        EXPECT_EQ(Codes(error).at(1), 0x4000Du);
        EXPECT_EQ(Message(error), "Error occurred while recovering.");
        // Also makes sure that the next case starts with an empty directory.
        EXPECT_TRUE(Entries(Dst()).empty());
    }

    // Still within the limits: the longest name and the largest value are restored.
    if (UserXattrsSupported(Dst())) {
        MemoryProvider provider;
        provider.Add(4, data);
        provider.Add(7, Cat({XattrRecord("user." + std::string(250, 'n'), "v")}));
        Common::Error error = Restore(provider, "item");
        EXPECT_TRUE(error.IsSuccess()) << Message(error.GetSubError());
    }
}

TEST_F(BackupTest, FailuresOfTheRestoreRemoveTheHalfRestoredFile) {
    const Bytes data = Text("data");
    {
        MemoryProvider provider;  // an attribute no file system knows
        provider.Add(4, data);
        // The prefix before the dot is an attribute namespace, and the system refuses one it does
        // not know. The stream itself is well formed, so the cause is 0x4000E and not the
        // corruption code 0x4000D.
        provider.Add(7, XattrRecord("bogus.name", "1"));
        Common::Error error = Restore(provider, "file");
        EXPECT_EQ(Codes(error).at(0), 0x4001Au);
        EXPECT_EQ(Codes(error).at(1), 0x4000Eu);
        EXPECT_TRUE(Entries(Dst()).empty());
    }
    {
        MemoryProvider provider;  // the provider cannot read on
        provider.Add(4, data);
        // The data is restored first; the null that follows then comes with LastError set and must
        // not be taken for the end of the stream.
        provider.FailAtEnd = true;
        EXPECT_EQ(Codes(Restore(provider, "file")), (std::vector<uint32_t>{0x4001A, 0x40001}));
        EXPECT_TRUE(Entries(Dst()).empty());
    }
    {
        MemoryProvider provider;  // canceled after the first block
        // One commit on the provider's side, yet the restore takes it in blocks and looks for
        // cancellation after the first.
        provider.Add(4, Bytes(40000, 'x'));
        RecordingCallback callback;
        callback.CancelAfter = 1;
        EXPECT_EQ(Codes(Restore(provider, "file", &callback)),
                  (std::vector<uint32_t>{0x4001A, 0x4000F}));
        EXPECT_TRUE(Entries(Dst()).empty());
    }
    {
        MemoryProvider provider;  // "restore into the existing item" without one
        // Kind 3 asks for an item that already exists, so a missing one is an error and is not
        // created.
        provider.Add(3, Bytes{});
        EXPECT_EQ(Codes(Restore(provider, "file")), (std::vector<uint32_t>{0x4001A, 0x4000E}));
        EXPECT_TRUE(Entries(Dst()).empty());
    }
}

TEST_F(BackupTest, AFailedOwnerChangeIsPutToTheCallback) {
    // Lets the unprivileged child pass through the temporary directory; the next line lets it
    // create files in dst.
    ASSERT_EQ(chmod(Dir.Path().c_str(), 0711), 0);
    ASSERT_EQ(chmod(Dst().c_str(), 0777), 0);
    const std::string dst = Dst();
    // Only a process without privileges fails to give a file away.
    TestSupport::ChildResult result = TestSupport::RunInChild([dst]() {
        // The group goes first: once the user id is given up, the process may no longer change its
        // group. Exit code 2 tells the parent that this step failed.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 2;
        // 2 goes on, 0 gives up, and -1 stands for a restore without a callback. The names come
        // from answer + 1, so the files are owned3, owned1 and owned0.
        for (int answer : {2, 0, -1}) {
            MemoryProvider provider;
            provider.Add(4, Text("data"));
            // Owner 0 is what the child, now user 65534, has no right to set.
            provider.Add(6, PosixRecord(20, 0, 0, 0, 0100640));
            RecordingCallback callback;
            callback.Answer = answer;
            posix_dir dir(dst);
            BackupOptions options{&provider, answer < 0 ? nullptr : &callback, 0};
            const std::u16string name = u"owned" + Common::FromUtf8(std::to_string(answer + 1));
            Common::Error error = PosixRestoreFile(&dir, dir.GetFullPath(), name.c_str(), options);
            struct stat s;
            const bool exists = lstat((dst + "/" + Common::ToUtf8(name)).c_str(), &s) == 0;
            std::printf("answer %d: %x exists %d asked %d %x/%x %s\n", answer, error.GetCode(),
                        exists, callback.Asked, callback.AskedError.GetCode(),
                        callback.AskedError.GetSubError().GetCode(),
                        Common::ToUtf8(callback.AskedPath).c_str());
        }
        return 0;
    });
    ASSERT_TRUE(result.Exited) << result.Err;
    ASSERT_EQ(result.ExitCode, 0) << result.Err;
    // With answer 2 the file stays and the restore succeeds; with 0 it is removed and the restore
    // fails. Without a callback the failed owner change is passed over and the file stays.
    EXPECT_EQ(result.Out, "answer 2: 0 exists 1 asked 1 40023/40014 " + dst + "/owned3\n" +
                              "answer 0: 4001a exists 0 asked 1 40023/40014 " + dst + "/owned1\n" +
                              "answer -1: 0 exists 1 asked 0 0/0 \n");
}

TEST_F(BackupTest, TheIoctlRequestsBackUpAndRestoreAnEntry) {
    Dir.Write("src/data", "through the requests");
    auto source = Open(Src());
    auto id = IdOf(*source, "data");
    MemoryProvider provider;
    ioctl_backup_request backup{IoctlBKUP, {&provider, nullptr, 0}, {}};
    // A backup request names its entry by identifier, a restore request by name, both within
    // Entry.
    backup.Entry.Identifier = id.get();
    source->IOCTL(reinterpret_cast<ioctl_request*>(&backup));
    EXPECT_FALSE(source->Bad()) << Message(source->TakeLastError());

    auto target = Open(Dst());
    // Rewound by hand, because this test does not go through the fixture's Restore.
    provider.ReadAt = 0;
    ioctl_backup_request restore{IoctlRSTR, {&provider, nullptr, 0}, {}};
    restore.Entry.Name = u"copy";
    target->IOCTL(reinterpret_cast<ioctl_request*>(&restore));
    EXPECT_FALSE(target->Bad()) << Message(target->TakeLastError());
    EXPECT_EQ(TestSupport::TempDir::Read(Dir.File("dst/copy")), "through the requests");

    // A request with another code is answered with false, which tells the caller that it was not
    // handled here.
    ioctl_request other{IoctlCode("GSYP")};
    EXPECT_FALSE(PosixBackupIoctl(target.get(), &other));
}

// Randomly damaged streams: the restore must neither crash nor leave a failed item behind.
TEST_F(BackupTest, RandomlyDamagedStreamsNeverCrashTheRestore) {
    TestSupport::ExpectAssertions();  // unknown item types are reported
    std::vector<MemoryProvider> seeds(5);
    Dir.Write("src/file", std::string(20000, 'f'));
    if (UserXattrsSupported(Src())) {
        // The length 5 leaves out the terminating zero of "value".
        ASSERT_EQ(setxattr(Dir.File("src/file").c_str(), "user.k", "value", 5, 0), 0);
    }
    ASSERT_EQ(symlink("somewhere", Dir.File("src/link").c_str()), 0);
    ASSERT_EQ(mkfifo(Dir.File("src/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(Dir.File("src/dir").c_str(), 0700), 0);
    ASSERT_TRUE(Backup(seeds[0], "file").IsSuccess());
    ASSERT_TRUE(Backup(seeds[1], "link").IsSuccess());
    ASSERT_TRUE(Backup(seeds[2], "fifo").IsSuccess());
    ASSERT_TRUE(Backup(seeds[3], "dir").IsSuccess());
    // The fifth seed is built by hand to cover what the four backups do not give: a chunk 2 with a
    // plain and an offset stream, and a device record of 20 + 8 = 28 bytes with its two numbers.
    seeds[4].Add(2, Cat({WinntStream(1, Text("abc")), WinntStream(9, Cat({Le64(100), Text("x")}))}));
    seeds[4].Add(6, PosixRecord(28, 1, 0, 0, 020600, Cat({Le32(1), Le32(3)})));

    // The fixed seed gives the same sequence of numbers in each run, so a failing round can be
    // found again by its number.
    std::mt19937 random(20261212);
    // A number from 0 to n - 1. n must not be 0, as it is the divisor.
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    for (int round = 0; round < 600; ++round) {
        MemoryProvider provider;
        const MemoryProvider& seed = seeds[pick(seeds.size())];
        // The damage is done to a copy, so the seeds stay whole for later rounds.
        for (const Chunk& c : seed.Chunks)
            provider.Add(c.Kind, c.Payload());
        // One to four changes per round, which may hit the same chunk more than once.
        for (int m = 0, n = 1 + int(pick(4)); m < n; ++m) {
            const size_t index = pick(provider.Chunks.size());
            Bytes payload = provider.Chunks[index].Payload();
            uint32_t kind = provider.Chunks[index].Kind;
            switch (pick(5)) {
                case 0:  // flip bytes
                    // The check for an empty payload also keeps pick from being called with 0.
                    for (int k = 0; k < 3 && !payload.empty(); ++k)
                        payload[pick(payload.size())] ^= uint8_t(1 << pick(8));
                    break;
                case 1:  // overwrite a word with an extreme value
                    if (payload.size() >= 4) {
                        const uint32_t v = std::vector<uint32_t>{0, 1, 0xFF, 0xFFFF, 0x7FFFFFFF,
                                                                 0xFFFFFFFF}[pick(6)];
                        // The last start that leaves room for four bytes: with a payload of 4,
                        // pick(1) can give only 0.
                        const size_t at = pick(payload.size() - 3);
                        // Copied bytewise, since the place need not be aligned for a 32-bit write.
                        std::memcpy(&payload[at], &v, 4);
                    }
                    break;
                case 2:  // cut short
                    // The + 1 allows lengths from 0 up to the full size, and keeps the argument of
                    // pick above 0 for an empty payload.
                    payload.resize(pick(payload.size() + 1));
                    break;
                case 3:  // another kind
                    // 0 to 11, which takes in kinds beyond those the tests build.
                    kind = uint32_t(pick(12));
                    break;
                default:  // empty or duplicate the chunk
                    // The duplicate goes to the end of the stream, not next to the chunk it was
                    // taken from.
                    if (pick(2))
                        provider.Add(kind, payload);
                    else
                        payload.clear();
                    break;
            }
            // Reached by index again, because Add may have moved the elements of Chunks.
            provider.Chunks[index].Kind = kind;
            provider.Chunks[index].Commits = {payload};
        }
        Common::Error error = Restore(provider, "item");
        const std::set<std::string> left = Entries(Dst());
        if (!error.IsSuccess()) {
            // This holds only because each round starts with an empty dst; the removal below sees
            // to that after a success.
            ASSERT_TRUE(left.empty()) << "round " << round << ": " << Message(error.GetSubError());
        }
        if (!left.empty()) {
            // A damaged stream may still restore as a file, link, fifo, device or directory; rm
            // -rf removes whichever it is.
            ASSERT_EQ(RunCommand("rm -rf '" + Dst() + "/item' && echo ok"), "ok\n");
        }
    }
}

}  // namespace
