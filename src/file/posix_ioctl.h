#pragma once
// The request records of the IOCTL requests that POSIX files and directories answer. Each
// begins with the code word (IoctlCode of its four letters); the fields follow in the order
// given with their natural alignment. "in" fields are read by the handler, "out" fields written
// by it; a request the object does not handle leaves the record untouched and reports 0x4000E.
// Times are milliseconds since 1970-01-01 UTC. Records belong to the caller for the call.
#include "file/file.h"

#include <cstdint>

// "GSEC" to a file: where the byte at the current position lies on the device, in 512-byte
// sectors. Needs the right to map blocks (FIBMAP).
struct ioctl_gsec_request {
    uint64_t Code;
    uint64_t Sector;       // out: physical sector; all ones when the position lies in a hole
    uint64_t SectorsLeft;  // out: sectors from that one to the end of its block
    uint8_t Flag;          // out: set to 0
};

// "UIOC" to a file: a raw ioctl on the file's descriptor. The file's last error is not
// touched; the outcome is in the record.
struct ioctl_uioc_request {
    uint64_t Code;
    int32_t Request;    // in: the ioctl request number
    uint64_t Argument;  // in: its argument
    int32_t Result;     // out: what ioctl returned
    int32_t Errno;      // out: written only when Result is not 0
};

// "SAMI" to a file (the code word alone): every later write appends.

// "GUFL" (read) and "SUFL" (set) to a file: the inode flags of chattr/lsattr.
struct ioctl_flags_request {
    uint64_t Code;
    uint32_t Flags;  // out for "GUFL", in for "SUFL"
};

// "SFTM" to a file: sets its access and modification times.
struct ioctl_sftm_request {
    uint64_t Code;
    int64_t ModificationTime;  // in
    int64_t UnusedTime;        // not read
    int64_t AccessTime;        // in
};

// "SDAT" to a file: frees the storage of a range; the size stays and the range reads as zeros.
struct ioctl_sdat_request {
    uint64_t Code;
    uint64_t Offset;  // in
    uint64_t Length;  // in
};

// "GSYP" to a directory: the device of the file system that holds it, or of its nearest
// existing ancestor.
struct ioctl_gsyp_request {
    uint64_t Code;
    uint64_t Reserved;         // neither read nor written
    const char16_t* FullPath;  // out: the directory's full path, owned by the directory
    uint32_t Major;            // out
    uint32_t Minor;            // out
};

// "GFST" to a directory: the upper-case name of its file-system type ("EXT2", "XFS"), empty
// for a type without a known name.
struct ioctl_gfst_request {
    uint64_t Code;
    char16_t Name[32];  // out: terminated
};

// "STME" to a directory: sets the access and modification times of one of its entries; a
// symbolic link is refused (0x4000E), not followed.
struct ioctl_stme_request {
    uint64_t Code;
    const char16_t* Name;      // in: the entry
    int64_t ModificationTime;  // in
    int64_t UnusedTime;        // not read
    int64_t AccessTime;        // in
};
