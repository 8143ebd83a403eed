#include "file/file_errors.h"

#include <cerrno>
#include <cstring>
#include <new>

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

namespace {

// The record kind of errors about one or two paths. The block is self-contained, so a byte copy
// of Size bytes is a full clone:
//    0..71  the common header (Size = length of the whole block)
//   72      MessageRef  u64: offset of the UTF-16 message, 0 when there is none
//   80      Path1Ref    u32: offset of the first path's bytes (NUL-terminated)
//   84      Path2Ref    u32: offset of the second path's bytes, 0 when there is only one path
//   88      message (UTF-16 with its 0 unit), then the path texts with their NULs
struct PathErrorInfo {
    Common::ErrorInfo Header;
    uint64_t MessageRef;
    uint32_t Path1Ref;
    uint32_t Path2Ref;
};
static_assert(sizeof(PathErrorInfo) == 88 && offsetof(PathErrorInfo, MessageRef) == 72 &&
                  offsetof(PathErrorInfo, Path1Ref) == 80 && offsetof(PathErrorInfo, Path2Ref) == 84,
              "path error record layout");

const PathErrorInfo* AsPath(const Common::ErrorInfo* record) {
    return reinterpret_cast<const PathErrorInfo*>(record);
}
const char* TextAt(const Common::ErrorInfo* record, uint32_t offset) {
    return offset == 0 ? nullptr : reinterpret_cast<const char*>(record) + offset;
}

void DestroyPath(Common::ErrorInfo* record) { delete[] reinterpret_cast<unsigned char*>(record); }

Common::ErrorInfo* ClonePath(const Common::ErrorInfo* record) {
    auto* block = new (std::nothrow) unsigned char[record->Size];
    if (!block)
        return nullptr;
    std::memcpy(block, record, record->Size);
    auto* copy = reinterpret_cast<Common::ErrorInfo*>(block);
    copy->RefCount = 1;
    copy->SubError = nullptr;
    return copy;
}

void GetPathMessage(const Common::ErrorInfo* record, Common::String& out) {
    const PathErrorInfo* info = AsPath(record);
    if (info->MessageRef == 0) {
        out.clear();
        return;
    }
    // The message lies at an even offset inside the block.
    out.assign(reinterpret_cast<const char16_t*>(reinterpret_cast<const char*>(record) +
                                                 info->MessageRef));
}

uint64_t GetPathNumber(const Common::ErrorInfo*, const char*) { return 0; }

const char* GetPathText(const Common::ErrorInfo* record, const char* name) {
    const PathErrorInfo* info = AsPath(record);
    if (std::strcmp(name, "$module") == 0)
        return Common::ModuleTag;
    if (info->Path2Ref == 0)
        return std::strcmp(name, "path") == 0 ? TextAt(record, info->Path1Ref) : nullptr;
    if (std::strcmp(name, "path1") == 0)
        return TextAt(record, info->Path1Ref);
    if (std::strcmp(name, "path2") == 0)
        return TextAt(record, info->Path2Ref);
    return nullptr;
}

const char16_t* GetPathText16(const Common::ErrorInfo*, const char*) { return nullptr; }

const char* GetPathList(const Common::ErrorInfo* record) {
    return AsPath(record)->Path2Ref == 0 ? "path,$module" : "path1,path2,$module";
}

const Common::ErrorInfoOps PathErrorOps = {DestroyPath,   ClonePath,     GetPathMessage,
                                           GetPathNumber, GetPathText,   GetPathText16,
                                           GetPathList};

// Builds the record; a failed allocation gives the shared fallback record, as every raise does.
Common::Error NewPathError(uint32_t code, const char16_t* message, const char* path,
                           const char* path2, Common::LineTag tag) {
    size_t messageUnits = message ? std::char_traits<char16_t>::length(message) + 1 : 0;
    size_t path1Bytes = std::strlen(path) + 1;
    size_t path2Bytes = path2 ? std::strlen(path2) + 1 : 0;
    size_t size = sizeof(PathErrorInfo) + 2 * messageUnits + path1Bytes + path2Bytes;
    if (size > UINT32_MAX)
        return Common::Error(Common::ErrorInfo::GetFallback());
    auto* block = new (std::nothrow) unsigned char[size];
    if (!block)
        return Common::Error(Common::ErrorInfo::GetFallback());
    std::memset(block, 0, sizeof(PathErrorInfo));
    auto* info = reinterpret_cast<PathErrorInfo*>(block);
    info->Header.RefCount = 0;
    info->Header.Code = code;
    info->Header.SubError = nullptr;
    info->Header.Ops = &PathErrorOps;
    info->Header.Tag = tag.Tag;
    info->Header.File = tag.File;
    info->Header.Function = tag.Function;
    info->Header.Line = tag.Line;
    info->Header.Size = static_cast<uint32_t>(size);
    size_t offset = sizeof(PathErrorInfo);
    if (message) {
        info->MessageRef = offset;
        std::memcpy(block + offset, message, 2 * messageUnits);
        offset += 2 * messageUnits;
    }
    info->Path1Ref = static_cast<uint32_t>(offset);
    std::memcpy(block + offset, path, path1Bytes);
    offset += path1Bytes;
    if (path2) {
        info->Path2Ref = static_cast<uint32_t>(offset);
        std::memcpy(block + offset, path2, path2Bytes);
    }
    return Common::Error(&info->Header);  // takes the first reference
}

}  // namespace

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
    if (!path) {
        if (path2)
            return NewPathError(code, message, "", path2, tag);
        return Common::Error(code, message, tag);
    }
    return NewPathError(code, message, path, path2, tag);
}

Common::Error MakePosixError(uint32_t code, const char16_t* message, const char* path,
                             const char* path2, Common::LineTag tag) {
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
    if (mapped != 0) {
        code = mapped;
        message = FileError::Message(mapped);
    }
    Common::Error error = MakePathError(code, message, path, path2, tag);
    error.AddPosixError(err, tag);
    errno = err;
    return error;
}
