#pragma once
// The state of a directory tree, for tests that check that a refused run changed nothing: every
// entry with its kind, mode, size and link target, and each regular file's SHA-256. It is read in
// the test's own process: a shell pipeline of find, sort and sha256sum costs half a dozen process
// starts per look, and the refusal tables look before and after every row.
#include <openssl/evp.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace MigrationTest {

// The SHA-256 of the file's content in hexadecimal, or "unreadable".
inline std::string FileSha256(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return "unreadable";
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    char buffer[65536];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        ok = n > 0 && EVP_DigestUpdate(context, buffer, size_t(n)) == 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ok = ok && EVP_DigestFinal_ex(context, digest, &length) == 1;
    EVP_MD_CTX_free(context);
    ::close(fd);
    if (!ok)
        return "unreadable";
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0xF];
    }
    return hex;
}

// One line per entry of the tree under root, sorted by path ("." for root itself, "./a/b" below
// it): "<path> <kind> <mode> <size> <link target>" and, for a regular file, its SHA-256. skip
// names a top-level entry left out with everything under it; with filesOnly only regular files
// are listed, each as "<SHA-256>  <path>". Symbolic links are listed, never followed.
inline std::string DirectorySnapshot(const std::string& root, const std::string& skip = "",
                                     bool filesOnly = false) {
    namespace fs = std::filesystem;
    const auto kindOf = [](mode_t mode) {
        if (S_ISREG(mode))
            return 'f';
        if (S_ISDIR(mode))
            return 'd';
        if (S_ISLNK(mode))
            return 'l';
        if (S_ISFIFO(mode))
            return 'p';
        if (S_ISSOCK(mode))
            return 's';
        if (S_ISCHR(mode))
            return 'c';
        return S_ISBLK(mode) ? 'b' : '?';
    };
    std::vector<std::pair<std::string, std::string>> entries;  // path, line
    const auto add = [&](const std::string& full, const std::string& relative) {
        struct stat status {};
        if (::lstat(full.c_str(), &status) != 0) {
            entries.emplace_back(relative, relative + " gone");
            return;
        }
        const bool regular = S_ISREG(status.st_mode);
        if (filesOnly) {
            if (regular)
                entries.emplace_back(relative, FileSha256(full) + "  " + relative);
            return;
        }
        char mode[16];
        std::snprintf(mode, sizeof mode, "%o", unsigned(status.st_mode & 07777));
        std::string line = relative + " " + kindOf(status.st_mode) + " " + mode + " " +
                           std::to_string(status.st_size) + " ";
        if (S_ISLNK(status.st_mode)) {
            std::error_code error;
            line += fs::read_symlink(full, error).string();
        }
        if (regular) {
            line += ' ';
            line += FileSha256(full);
        }
        entries.emplace_back(relative, line);
    };
    add(root, ".");
    std::error_code error;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::string relative = "./";
        relative += it->path().lexically_relative(root).string();
        if (!skip.empty() && relative == "./" + skip) {
            it.disable_recursion_pending();
            continue;
        }
        add(it->path().string(), relative);
    }
    if (error)
        entries.emplace_back("~", std::string("~ not listed whole: ").append(error.message()));
    std::sort(entries.begin(), entries.end());
    std::string text;
    for (const auto& entry : entries)
        text += entry.second + "\n";
    return text;
}

}  // namespace MigrationTest
