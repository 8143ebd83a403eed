#pragma once
// FileUtils: whole-file reads and writes, opening for reading, existence, deletion and stat by
// UTF-16 path, and pure path-text helpers. Every operation that touches the file system resolves
// its path through a fresh working-directory object (CreatePosixDir), keeps no state, and throws
// a Common::Error of module 0x025E carrying the text parameter "path" with the file-layer error
// as cause. Only Common::Error values are caught and wrapped. Calls may run on any thread.
#include "common/error.h"
#include "common/string.h"
#include "file/file.h"

#include <boost/shared_array.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace FileUtils {

// The errors of the file utilities (module 0x025E). 0x025E0007 is raised by the XML file loader.
inline constexpr uint32_t ErrorStatFile = 0x025E0002;           // "Cannot stat file."
inline constexpr uint32_t ErrorStatDirectory = 0x025E0003;      // "Cannot stat directory."
inline constexpr uint32_t ErrorStatDirectoryOfFile = 0x025E0004;  // "Cannot stat directory of file."
inline constexpr uint32_t ErrorLoadXml = 0x025E0007;            // "Cannot load XML file."
inline constexpr uint32_t ErrorCreateFile = 0x025E000A;         // "Cannot create file."
inline constexpr uint32_t ErrorOpenFile = 0x025E000B;           // "Cannot open file."
inline constexpr uint32_t ErrorFileSize = 0x025E0010;           // "Cannot evaluate file size."
inline constexpr uint32_t ErrorFileTooLarge = 0x025E0011;       // "File size is too large ..."
inline constexpr uint32_t ErrorReadFile = 0x025E0012;           // "Cannot read file."
inline constexpr uint32_t ErrorWriteFile = 0x025E0013;          // "Cannot write file."
inline constexpr uint32_t ErrorDeleteFile = 0x025E0014;         // "Cannot delete file."

// The largest file ReadBinaryFile loads into memory (2 GiB - 1, accepted itself).
inline constexpr uint64_t MaxInMemoryFileSize = 0x7FFFFFFF;

// The parts of a stat result. Directory is absolute, normalized and ends in "/" (the root is
// "/"); Name is empty for a directory; FullPath is Directory followed by Name.
struct PathParts {
    Common::String FullPath;
    Common::String Directory;
    Common::String Name;
};

// A whole file in memory. An empty file has no array (Data is null) and Size 0.
struct SizedBuffer {
    boost::shared_array<unsigned char> Data;
    uint64_t Size = 0;
};

// Creates or truncates the file (taking an exclusive whole-file lock while it is open) and
// writes the bytes. A failed write leaves the file created and possibly truncated.
void WriteBinaryFile(const Common::String& path, const void* data, size_t count);

// Opens an existing file for reading; without shared it holds a whole-file shared lock, taken
// without waiting. resolved receives the full path (the working directory in front of a relative
// path). Failures are 0x025E000B "Cannot open file." with the file-layer error as cause.
std::unique_ptr<si_file> OpenFileI(const Common::String& path, Common::String& resolved,
                                   bool shared);
std::unique_ptr<si_file> OpenFile(const Common::String& path, bool shared);

// Reads the whole file; files larger than MaxInMemoryFileSize are refused without reading.
SizedBuffer ReadBinaryFile(const Common::String& path);

// The largest file of the user's that ReadUserFile reads (64 MiB, accepted itself).
inline constexpr uint64_t MaxUserFileSize = uint64_t(64) << 20;

// How a reading by ReadUserFile ended.
enum class UserFileFault { None, Open, NotRegular, TooLarge, Shrank, Read };

struct UserFile {
    std::string Text;
    UserFileFault Fault = UserFileFault::None;
    // Why the file was not read, in words that follow "cannot be read: ": errno's text of a
    // failed open or read, or what the path holds instead of a regular file of at most
    // MaxUserFileSize bytes ("it is not a regular file but a FIFO").
    std::string Failure;
};

// The one reading of a file the user names for the tool to read whole (an SQL script, a
// configuration file): opened without waiting (a FIFO opens at once; symbolic links are
// followed), then judged on what was opened: a regular file of at most MaxUserFileSize bytes,
// read no further than the size it had then, so that a FIFO, a device or a file that grows
// meanwhile never blocks the run or fills its memory. Anything else is not read at all. While
// a UserFileReadings is held, a path read whole once is not opened again: its text then is
// answered (a file that could not be read is tried again at each reading). Any thread.
UserFile ReadUserFile(const std::string& path);

// Held by a run, for as long as it lasts: every file of the user's is opened and read once
// (ReadUserFile, ParseUserFile), by the path it is named by, and every later reading of that
// path answers what was read then, even where the file changed meanwhile: the checks before a
// copy and the store's opening read the same configuration and run the same scripts. Holders
// may nest (the readings are kept until the last ends) and live on any thread.
class UserFileReadings {
public:
    UserFileReadings();
    ~UserFileReadings();
    UserFileReadings(const UserFileReadings&) = delete;
    UserFileReadings& operator=(const UserFileReadings&) = delete;
};

// The file read as ReadUserFile reads it and parsed by parse (given its text): while a
// UserFileReadings is held, parsed once per path, and the parsed form answered again (its text
// no longer kept). A file that cannot be read throws as MakeUserFileError makes its error; what
// parse throws passes through (and is asked again at the next call). parse must not read a
// user file. Any thread.
template <typename Form>
std::shared_ptr<const Form> ParseUserFile(
    const std::string& path,
    const std::function<std::shared_ptr<const Form>(const std::string&)>& parse);

// The failure of a ReadUserFile of the path as an error carrying the path: 0x025E000B "Cannot
// open file." (a failed open, anything but a regular file), 0x025E0011 (too large), 0x025E0012
// (a failed read), each with the reason as cause; a file that shrank while it was read is the
// file layer's 0x00040002.
Common::Error MakeUserFileError(const Common::String& path, const UserFile& file);

namespace Detail {
// Testing seam: the next ReadUserFile reads at most this many bytes, as if the file had shrunk
// after it was judged (0: no limit).
void LimitNextUserFileRead(size_t bytes);

// Testing seam: called with the path each time a file of the user's is opened to be read whole
// (ReadUserFile, ParseUserFile), on the reading thread. An empty function removes it.
void SetUserFileOpenSeam(std::function<void(const std::string&)> seam);

// ParseUserFile without its type.
std::shared_ptr<const void> ParseUserFile(
    const std::string& path,
    const std::function<std::shared_ptr<const void>(const std::string& text)>& parse);
}  // namespace Detail

template <typename Form>
std::shared_ptr<const Form> ParseUserFile(
    const std::string& path,
    const std::function<std::shared_ptr<const Form>(const std::string&)>& parse) {
    return std::static_pointer_cast<const Form>(
        Detail::ParseUserFile(path, [&parse](const std::string& text) {
            return std::shared_ptr<const void>(parse(text));
        }));
}

// StatFile checks that the file exists; StatDirectory that the directory exists;
// StatDirectoryOfFile only that the containing directory exists (Name is the path's last
// component as given).
PathParts StatFile(const Common::String& path);
PathParts StatDirectory(const Common::String& path);
PathParts StatDirectoryOfFile(const Common::String& path);

// Whether the entry exists, whatever its type. A missing entry or directory answers false;
// other failures (a denied search permission) throw.
bool FileExist(const Common::String& path);
// Removes the file; a missing file is not an error.
void DeleteFile(const Common::String& path);

// Path text on UTF-16 units, "/" as the separator; none of these touch the file system.
Common::String JoinPath(const Common::String& directory, const Common::String& name);
Common::String MakePath(const Common::String& directory, const Common::String& name);
Common::String GetParentPath(const Common::String& path);
Common::String GetFileName(const Common::String& path);
Common::String GetFileExtension(const Common::String& path);
Common::String RemoveFileExtension(const Common::String& path);
bool IsAbsolutePath(const Common::String& path);

// An error of these utilities: the code, the message, the raise site and the text parameter
// "path" (list "path,$module") and the cause's record as its cause; a success cause
// leaves the record without cause.
Common::Error MakeFileError(Common::LineTag tag, const Common::String& path, uint32_t code,
                            const char16_t* message, const Common::Error& cause);

}  // namespace FileUtils
