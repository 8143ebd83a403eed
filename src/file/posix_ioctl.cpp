// The IOCTL requests that POSIX files and directories answer (record layouts in posix_ioctl.h).
#include "file/posix_ioctl.h"

#include "common/posix_support.h"
#include "file/directory_tree.h"
#include "file/file_errors.h"
#include "file/posix_dir.h"
#include "file/posix_file.h"
#include "file/posix_backup.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

// The backup helpers send "GUFL" in their own record; both must lay the flags out alike.
static_assert(sizeof(ioctl_gufl_request) == sizeof(ioctl_flags_request) &&
              offsetof(ioctl_gufl_request, Value) == offsetof(ioctl_flags_request, Flags));

namespace {

// Gives every failure in these handlers the same operation name, while the line tag still points
// at the exact place.
Common::LineTag Tag(Common::LineTag tag) { return FileTag(tag, "IOCTL"); }

// Milliseconds as a timeval. The division rounds down, so a time before 1970 keeps its
// microseconds in 0..999999 as the kernel requires.
timeval ToTimeval(int64_t ms) {
    // C++ division truncates toward zero, so -1500 ms first gives -1 second and a rest of -500.
    int64_t seconds = ms / 1000;
    int64_t rest = ms % 1000;
    // Borrowing one second makes the rest positive: -1 and -500 become -2 and 500, stored as -2 s
    // plus 500000 µs, which is again -1.5 s.
    if (rest < 0) {
        rest += 1000;
        seconds -= 1;
    }
    timeval value;
    value.tv_sec = static_cast<time_t>(seconds);
    value.tv_usec = static_cast<suseconds_t>(rest * 1000);
    return value;
}

// A directory path with its trailing "/" (the root stays "/").
std::string WithSlash(const std::string& path) { return path == "/" ? path : path + "/"; }

}  // namespace

// ---- files (sticky: nothing happens while a failure is held)

void posix_file::IOCTL(ioctl_request* request) {
    if (Bad())
        return;
    // A null request has no code to switch on, so the base class decides how to answer it.
    if (!request) {
        file_object::IOCTL(request);
        return;
    }
    // The code alone selects the record type for the casts below, and nothing checks the size. A
    // caller must pass the full record that belongs to its code.
    switch (request->Code) {
        case IoctlCode("GSEC"): {
            auto& record = *reinterpret_cast<ioctl_gsec_request*>(request);
            int blockSize = 0;
            // Asks for the file system's block size, because FIBMAP below counts in those blocks
            // while the record counts in sectors of 512 bytes.
            if (::ioctl(Fd, FIGETBSZ, &blockSize) != 0) {
                LastError = MakePosixError(FileError::NotSupported, nullptr, nullptr, nullptr,
                                           Tag(COMMON_LINE_TAG));
                return;
            }
            // Below 512 bytes a block holds no whole sector.
            if (blockSize < 512) {
                LastError = MakeFileError(FileError::NotSupported, Tag(COMMON_LINE_TAG));
                return;
            }
            const uint32_t perBlock = static_cast<uint32_t>(blockSize) / 512;
            // Seeking by 0 from the current position only reads the offset, so the answer is for
            // the place where the next read or write would happen and the offset is left alone.
            const off_t position = ::lseek(Fd, 0, SEEK_CUR);
            if (position < 0) {
                LastError = MakePosixError(FileError::NotSupported, nullptr, nullptr, nullptr,
                                           Tag(COMMON_LINE_TAG));
                return;
            }
            // Splits the offset into a file block and a sector within it. With 4096-byte blocks
            // perBlock is 8, and offset 10000 gives sector 19, block 2 and inBlock 3.
            const uint64_t sector = static_cast<uint64_t>(position) / 512;
            const uint64_t block = sector / perBlock;
            const uint32_t inBlock = static_cast<uint32_t>(sector % perBlock);
            // FIBMAP numbers blocks with an int; a block beyond that cannot be mapped.
            if (block > static_cast<uint64_t>(INT_MAX)) {
                LastError = MakeFileError(FileError::NotSupported, Tag(COMMON_LINE_TAG));
                return;
            }
            // FIBMAP uses one int both ways: it takes the block number within the file and
            // overwrites it with the block number on the device. The kernel normally grants it
            // only to privileged processes, so an ordinary caller ends in the failure branch.
            int physical = static_cast<int>(block);
            if (::ioctl(Fd, FIBMAP, &physical) != 0) {
                LastError = MakePosixError(FileError::NotSupported, nullptr, nullptr, nullptr,
                                           Tag(COMMON_LINE_TAG));
                return;
            }
            // Block 0 means that nothing is mapped there, as in a hole, and is reported as all
            // ones. Otherwise the block is scaled back to sectors: physical block 100 with
            // perBlock 8 and inBlock 3 gives 803.
            record.Sector = physical == 0
                                ? ~uint64_t{0}
                                : static_cast<uint32_t>(static_cast<uint32_t>(physical) * perBlock +
                                                        inBlock);
            // Counts the current sector too, up to the end of this block only: 8 - 3 leaves 5. The
            // next block may lie elsewhere on the device, so a caller has to ask again there.
            record.SectorsLeft = static_cast<uint32_t>(perBlock - inBlock);
            record.Flag = 0;
            return;
        }
        case IoctlCode("UIOC"): {
            auto& record = *reinterpret_cast<ioctl_uioc_request*>(request);
            // Going through uint32_t keeps a request number with its top bit set from being
            // sign-extended when it widens to unsigned long.
            const int result = ::ioctl(Fd, static_cast<unsigned long>(
                                                 static_cast<uint32_t>(record.Request)),
                                       static_cast<unsigned long>(record.Argument));
            // The outcome goes into the record and not into LastError, so a failing request does
            // not block later operations on the file. Errno is left untouched when the result is
            // 0, and it is meaningful only when the result is -1.
            record.Result = result;
            if (result != 0)
                record.Errno = errno;
            return;
        }
        case IoctlCode("SAMI"): {
            // F_SETFL replaces the status flags as a set, so the current ones are read first and
            // O_APPEND is added to them. From then on each write goes to the end of the file,
            // whatever position was set by a seek.
            const int flags = ::fcntl(Fd, F_GETFL);
            if (flags == -1 || ::fcntl(Fd, F_SETFL, flags | O_APPEND) == -1) {
                // errno is saved first because building the error object could change it.
                const int err = errno;
                Common::Error error(FileError::WriteFailed, Tag(COMMON_LINE_TAG));
                error.AddPosixError(err, Tag(COMMON_LINE_TAG));
                LastError = error;
            }
            return;
        }
        case IoctlCode("GUFL"): {
            auto& record = *reinterpret_cast<ioctl_flags_request*>(request);
            int flags = 0;  // the kernel reads and writes an int whatever the request number says
            if (::ioctl(Fd, FS_IOC_GETFLAGS, &flags) != 0) {
                LastError = MakePosixError(FileError::WriteFailed, nullptr, nullptr, nullptr,
                                           Tag(COMMON_LINE_TAG));
                return;
            }
            record.Flags = static_cast<uint32_t>(flags);
            return;
        }
        case IoctlCode("SUFL"): {
            auto& record = *reinterpret_cast<ioctl_flags_request*>(request);
            // The kernel takes this as the complete new set, not as bits to add. To change one
            // flag, fetch the set with "GUFL", alter it and send it back.
            int flags = static_cast<int>(record.Flags);
            if (::ioctl(Fd, FS_IOC_SETFLAGS, &flags) != 0)
                LastError = MakePosixError(FileError::WriteFailed, nullptr, nullptr, nullptr,
                                           Tag(COMMON_LINE_TAG));
            return;
        }
        case IoctlCode("SFTM"): {
            auto& record = *reinterpret_cast<ioctl_sftm_request*>(request);
            // The order is fixed by the system call: access time first, modification time second.
            // The same holds for "STME" below.
            const timeval times[2] = {ToTimeval(record.AccessTime),
                                      ToTimeval(record.ModificationTime)};
            if (::futimes(Fd, times) != 0)
                LastError = MakePosixError(FileError::WriteFailed, nullptr, nullptr, nullptr,
                                           Tag(COMMON_LINE_TAG));
            return;
        }
        case IoctlCode("SDAT"): {
            auto& record = *reinterpret_cast<ioctl_sdat_request*>(request);
            // Punching a hole keeps the size; the range reads back as zeros.
            const int mode = FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE;
            // An interrupted call is repeated with the same range, which does no harm because
            // punching an already punched part changes nothing.
            while (::syscall(SYS_fallocate, Fd, mode, static_cast<off_t>(record.Offset),
                             static_cast<off_t>(record.Length)) != 0) {
                if (errno == EINTR)
                    continue;
                LastError = MakePosixError(FileError::WriteFailed, nullptr, nullptr, nullptr,
                                           Tag(COMMON_LINE_TAG));
                return;
            }
            return;
        }
        default:
            file_object::IOCTL(request);
            return;
    }
}

// ---- directories (not sticky: each request reports in the last error)

void posix_dir::IOCTL(ioctl_request* request) {
    if (!request) {
        rio_dir::IOCTL(request);
        return;
    }
    switch (request->Code) {
        case IoctlCode("GSYP"): {
            auto& record = *reinterpret_cast<ioctl_gsyp_request*>(request);
            std::string path = WithSlash(Path);
            struct stat status;
            // Only a missing component leads to a shorter path; other errors, such as denied
            // access, end the request. A path of at most 2 characters here is the root, which has
            // no parent to try.
            while (::stat(path.c_str(), &status) != 0) {
                // A directory that does not exist yet answers for its nearest existing
                // ancestor: cut the last component and keep the trailing "/".
                if ((errno != ENOENT && errno != ENOTDIR) || path.size() <= 2) {
                    LastError = MakeFileError(FileError::NotSupported, Tag(COMMON_LINE_TAG));
                    return;
                }
                // The search starts before the trailing "/", so it finds the one in front of the
                // last component. "/a/b/" has size 5, the search from index 3 finds index 2, and
                // the path becomes "/a/"; the next round gives "/".
                const size_t slash = path.rfind('/', path.size() - 2);
                path.resize(slash + 1);
            }
            record.Major = static_cast<uint32_t>(major(status.st_dev));
            record.Minor = static_cast<uint32_t>(minor(status.st_dev));
            // The path reported is that of this directory object, even when the device numbers
            // above came from an ancestor.
            record.FullPath = GetFullPath();
            LastError = Common::Error();
            return;
        }
        case IoctlCode("GFST"): {
            auto& record = *reinterpret_cast<ioctl_gfst_request*>(request);
            const std::string path = WithSlash(Path);
            struct statfs info;
            if (::statfs(path.c_str(), &info) != 0) {
                LastError = MakePosixError(FileError::NotSupported, nullptr, path.c_str(), nullptr,
                                           Tag(COMMON_LINE_TAG));
                return;
            }
            const char* name = Common::FileSystemTypeName(static_cast<uint32_t>(info.f_type));
            const size_t capacity = sizeof record.Name / sizeof record.Name[0];
            size_t i = 0;
            // Stops one short of the capacity so the terminating zero always fits; a longer name
            // is cut. The inner cast is needed because toupper is undefined for negative char
            // values.
            for (; name[i] && i + 1 < capacity; ++i)
                record.Name[i] = static_cast<char16_t>(
                    static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(name[i]))));
            record.Name[i] = 0;
            return;
        }
        case IoctlCode("STME"): {
            auto& record = *reinterpret_cast<ioctl_stme_request*>(request);
            std::string path;
            // GetPath leaves either success or a failure in this directory, so the check after it
            // concerns this name and not an earlier request.
            GetPath(path, record.Name);
            if (Bad())
                return;
            struct stat status;
            // lstat describes the entry itself; stat would follow a symbolic link and the test
            // below could never see one.
            if (::lstat(path.c_str(), &status) != 0) {
                LastError = MakePosixError(FileError::ReadFailed, nullptr, path.c_str(), nullptr,
                                           Tag(COMMON_LINE_TAG));
                return;
            }
            // utimes would change the link's target.
            if (S_ISLNK(status.st_mode)) {
                LastError = MakePathError(FileError::NotSupported, nullptr, path.c_str(), nullptr,
                                          Tag(COMMON_LINE_TAG));
                return;
            }
            const timeval times[2] = {ToTimeval(record.AccessTime),
                                      ToTimeval(record.ModificationTime)};
            if (::utimes(path.c_str(), times) != 0) {
                LastError = MakeFileError(FileError::WriteFailed, Tag(COMMON_LINE_TAG));
                return;
            }
            LastError = Common::Error();
            return;
        }
        // Both codes go to the backup helper together with this directory; the helper gets the
        // request unchanged, so its code still tells them apart.
        case IoctlBKUP:
        case IoctlRSTR:
            PosixBackupIoctl(this, request);
            return;
        default:
            rio_dir::IOCTL(request);
            return;
    }
}
