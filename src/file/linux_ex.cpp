/*
 * Thin wrappers over open, fcntl and close that swap the classic record-lock commands for their
 * open-file-description forms and report failure as -1 with errno set.
 */
#include "file/linux_ex.h"

#include <cerrno>
#include <unistd.h>

extern "C" {

int LinuxExOpen(const char* path, int flags, int mode) {
    return open(path, flags, static_cast<mode_t>(mode));
}

int LinuxExRangeLock(int fd, int command, struct flock* record) {
    int ofdCommand;
    switch (command) {
        case F_SETLK: ofdCommand = F_OFD_SETLK; break;
        case F_SETLKW: ofdCommand = F_OFD_SETLKW; break;
        case F_GETLK: ofdCommand = F_OFD_GETLK; break;
        // An unknown command fails here, before record is changed.
        default: errno = EINVAL; return -1;
    }
    // Open-file-description locks require l_pid 0.
    record->l_pid = 0;
    return fcntl(fd, ofdCommand, record) == 0 ? 0 : -1;
}

int LinuxExClose(int fd) { return close(fd); }

}  // extern "C"
