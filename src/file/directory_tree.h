#pragma once
// Creating a directory together with its missing ancestors, and the helpers that send one
// four-letter IOCTL request each ("GUFL", "GMFN", "SMFN", "SMUF") for backup and restore. All of
// them return their outcome as a Common::Error value, throw nothing, and leave the objects they
// are given with success as last error. The caller keeps ownership of every object it passes.
#include "common/error.h"
#include "file/dir.h"

#include <cstdint>

// The request records. The 32-bit value follows the code word (and the name pointer) in place;
// the query helpers set it to 0 before sending and read it back afterwards.
struct ioctl_gufl_request {  // "GUFL" to a file: its inode flags
    uint64_t Code;
    uint32_t Value;
};
struct ioctl_gmfn_request {  // "GMFN" to a directory: a value of the named entry
    uint64_t Code;
    const char16_t* Name;
    uint32_t Value;
};
struct ioctl_smfn_request {  // "SMFN" to a directory: sets that value of the named entry
    uint64_t Code;
    const char16_t* Name;
    uint32_t Value;
};
struct ioctl_smuf_request {  // "SMUF" to an open file: sets that value of the file
    uint64_t Code;
    uint32_t Value;
};

inline constexpr uint64_t IoctlGUFL = IoctlCode("GUFL");
inline constexpr uint64_t IoctlGMFN = IoctlCode("GMFN");
inline constexpr uint64_t IoctlSMFN = IoctlCode("SMFN");
inline constexpr uint64_t IoctlSMUF = IoctlCode("SMUF");

// Makes the directory the object names exist, creating missing ancestors highest first; access
// (null: the default) is passed to every creation. A directory that exists already, at any
// level, counts as success, so several processes may create the same tree at once. A failure is
// the error of the creation that decided the outcome (a missing or denied ancestor).
Common::Error CreateDirectoryTree(rio_dir* directory, const access_rights* access);

// Opens the named entry for reading in shared mode and asks it for "GUFL"; value is left
// untouched when the open fails.
Common::Error IoctlQueryGUFL(i_dir* directory, const char16_t* name, uint32_t* value);
Common::Error IoctlQueryGMFN(o_dir* directory, const char16_t* name, uint32_t* value);
Common::Error IoctlSetSMFN(o_dir* directory, const char16_t* name, uint32_t value);
Common::Error IoctlSetSMUF(file_object* file, uint32_t value);
