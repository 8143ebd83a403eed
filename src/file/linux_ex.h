#pragma once
// Open, byte-range lock and close of file descriptors for the POSIX files. These calls take the
// place of the platform's support library; their contract is the one the POSIX files rely on:
//   LinuxExOpen       as POSIX open: a descriptor, or -1 with errno set.
//   LinuxExRangeLock  command 6 sets a record lock without waiting, 7 waits until it can be set
//                     (the F_SETLK / F_SETLKW numbers), with a struct flock record whose l_pid
//                     is 0; 0 on success, -1 with errno set on failure (EAGAIN: held elsewhere).
//   LinuxExClose      closes the descriptor, which ends its locks.
// The locks are open-file-description locks: they conflict with the classic record locks of
// other processes exactly as classic locks do, and also with locks taken through any other
// descriptor opened separately in this process, so they keep other threads out too. Closing an
// unrelated descriptor of the same file does not drop them.
#include <fcntl.h>

extern "C" {
int LinuxExOpen(const char* path, int flags, int mode);
int LinuxExRangeLock(int fd, int command, struct flock* record);
int LinuxExClose(int fd);
}
