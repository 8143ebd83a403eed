/*
 * Builds the errors of the file layer, each from a code, a localized message and the raise site.
 * The path builder falls back to the fixed message table when its caller gives no message, and
 * attaches the paths as text parameters. The POSIX builder sits on top of it: it may replace code
 * and message according to errno, hands over to the path builder and then adds errno as the cause.
 * No state is kept here; errno is read on entry to the POSIX builder and restored on its way out.
 */
#include "file/file_errors.h"

#include "common/error_params.h"

#include <cerrno>

namespace FileError {

const char16_t* Message(uint32_t code) {
    switch (code) {
        case ReadFailed: return u"Error occurred while reading the file.";
        case EndOfFile: return u"The end of the file has been reached.";
        case WriteFailed: return u"Error occurred while writing to the file.";
        case DiskFull: return u"The disk is full.";
        case SeekFailed: return u"Error occurred while searching in the file.";
        case OutOfMemory: return u"Not enough memory to complete the operation.";
        case OpenFailed: return u"Error occurred while opening the file.";
        case DeleteFailed: return u"Error occurred while deleting the file.";
        case RenameFailed: return u"Error occurred while renaming the file.";
        case CreateFailed: return u"Error occurred while creating the file.";
        case DriveNotReady: return u"The drive is not ready.";
        case ReadOnly: return u"The file is read-only.";
        case Corrupted: return u"The file is corrupted.";
        case NotSupported: return u"The operation is not supported.";
        case Canceled: return u"Canceled.";
        case NotFound: return u"The specified file does not exist.";
        case AlreadyExists: return u"The file (folder) already exists.";
        case AccessDenied: return u"Access to the file is denied.";
        case LockFailed: return u"Failed to lock the file.";
        case SecurityOnWrite: return u"Security error occurred while opening the file for writing.";
        default: return nullptr;
    }
}

}  // namespace FileError

Common::Error MakeFileError(uint32_t code, Common::LineTag tag) {
    if (code == 0)
        return Common::Error();
    return Common::Error(code, Common::LocalizeMessage(FileError::Message(code)), tag);
}

Common::Error MakePathError(uint32_t code, const char16_t* message, const char* path,
                            const char* path2, Common::LineTag tag) {
    if (code == 0)
        return Common::Error();
    if (!message)
        message = FileError::Message(code);
    if (message)
        message = Common::LocalizeMessage(message);
    // A non-null path2 selects the two-path form whatever path is; a null path then becomes an
    // empty "path1", so that both parameters are present.
    if (path2)
        return Common::MakeParameterError(code, message, tag,
                                          {Common::TextParameter("path1", path ? path : ""),
                                           Common::TextParameter("path2", path2)});
    if (path)
        return Common::MakeParameterError(code, message, tag,
                                          {Common::TextParameter("path", path)});
    return Common::Error(code, message, tag);
}

Common::Error MakePosixError(uint32_t code, const char16_t* message, const char* path,
                             const char* path2, Common::LineTag tag) {
    // Has to come first: later library calls, such as allocations for the message, may overwrite
    // errno.
    const int err = errno;
    if (code == 0)
        return Common::Error();
    uint32_t mapped = 0;
    switch (err) {
        case EPERM:
        case EACCES:
        case ETXTBSY:
            // A refused lock stays a lock failure, so callers can tell it from a denied open.
            if (code != FileError::LockFailed)
                mapped = FileError::AccessDenied;
            break;
        case ENOENT: mapped = FileError::NotFound; break;
        case ENOMEM: mapped = FileError::OutOfMemory; break;
        case EBUSY:
        case ENODEV:
        case ENOMEDIUM: mapped = FileError::DriveNotReady; break;
        case EEXIST: mapped = FileError::AlreadyExists; break;
        case ENOSPC: mapped = FileError::DiskFull; break;
        case EROFS: mapped = FileError::ReadOnly; break;
        case EOPNOTSUPP: mapped = FileError::NotSupported; break;
        default: break;
    }
    // mapped is still 0 for an errno outside the table, such as EIO, and for a refused lock; the
    // requested code and message then pass through. Otherwise both change together: OpenFailed
    // (0x40007) with ENOENT becomes 0x40011 with that code's text, and the caller's message is
    // dropped.
    if (mapped != 0) {
        code = mapped;
        message = FileError::Message(mapped);
    }
    Common::Error error = MakePathError(code, message, path, path2, tag);
    error.AddPosixError(err, tag);
    // Building the error may have changed errno, so callers get back the value they came with.
    errno = err;
    return error;
}
