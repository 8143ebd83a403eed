#pragma once
// A small file system made full, for a forked child of a test before it executes the tool: the
// directory becomes a tmpfs of the child's own mount namespace (nothing outside the child sees
// it, and it goes with the child), the given files are copied into it and the rest of its room
// is taken by a filler file, so that the first write that needs a new page fails with ENOSPC
// as on a full disk. Or a directory made read-only the same way, as on a read-only mount.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace MigrationTest {

// The exit code of a child whose system refused the namespace or the mount: the caller skips.
inline constexpr int NoFileSystemExitCode = 77;

namespace Detail {

inline bool WriteWhole(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return written;
}

// A mount namespace of the process's own: directly where the process may make one, else inside
// a new user namespace in which the process's user is root.
inline bool EnterOwnMountNamespace() {
    if (::unshare(CLONE_NEWNS) == 0)
        return true;
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return false;
    return WriteWhole("/proc/self/setgroups", "deny") &&
           WriteWhole("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           WriteWhole("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

}  // namespace Detail

// Mounts a tmpfs of size bytes over the directory (in this process's own mount namespace),
// copies each (from, name) file into it as name, and fills what is left but keep bytes.
// False when the system refuses the namespace or the mount, or a file cannot be copied.
inline bool MountFullFileSystem(const std::string& directory, size_t size,
                                const std::vector<std::pair<std::string, std::string>>& files,
                                size_t keep = 0) {
    // The files are read before the mount may hide them.
    std::vector<std::pair<std::string, std::string>> contents;
    for (const auto& [from, name] : files) {
        std::ifstream in(from, std::ios::binary);
        if (!in)
            return false;
        std::ostringstream text;
        text << in.rdbuf();
        contents.emplace_back(name, text.str());
    }
    if (!Detail::EnterOwnMountNamespace())
        return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    const std::string options = "size=" + std::to_string(size) + ",mode=0700";
    if (::mount("tmpfs", directory.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return false;
    for (const auto& [name, text] : contents) {
        std::ofstream out(directory + "/" + name, std::ios::binary);
        if (!out.write(text.data(), std::streamsize(text.size())) || !out.flush())
            return false;
    }
    const int filler =
        ::open((directory + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (filler < 0)
        return false;
    const std::string block(4096, 'f');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    // Room for keep bytes: the filler gives back its last pages.
    const off_t end = ::lseek(filler, 0, SEEK_END);
    const bool trimmed =
        keep == 0 || ::ftruncate(filler, end > off_t(keep) ? end - off_t(keep) : 0) == 0;
    ::close(filler);
    return trimmed;
}

// Makes the directory read-only for this process and what it starts: a read-only bind mount of
// itself in the process's own mount namespace. False when the system refuses the namespace or
// the mount.
inline bool MountReadOnly(const std::string& directory) {
    if (!Detail::EnterOwnMountNamespace())
        return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    if (::mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return false;
    return ::mount(nullptr, directory.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                   nullptr) == 0;
}

}  // namespace MigrationTest
