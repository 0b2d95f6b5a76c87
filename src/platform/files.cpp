/*
 * Writes, reads, compares and copies files with POSIX calls, reporting failures as errno text or
 * errno values. Whole-file writes and document copies both go through a hidden temporary beside
 * the target, flush it, rename it into place and flush the directory, so a reader sees either no
 * new file or the complete one. readFile and copyFileAsDocument open without blocking and accept
 * only regular files; isInsideFolder checks containment on resolved paths; copyAll moves bytes
 * with copy_file_range and falls back to read and write.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace pm {
namespace fs = std::filesystem;

bool writeFileAtomically(const fs::path& path, std::string_view bytes, std::string* error, unsigned mode) {
    // Reads errno when called, so each failure path below restores the errno it saved before close
    // or unlink could change it.
    auto fail = [&](const std::string& what) {
        if (error) *error = what + ": " + errnoText(errno);
        return false;
    };
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::random_device rd;
    // The temporary sits in the target's directory so the rename stays on one file system; a
    // random suffix with O_EXCL keeps two writers apart, and open fails rather than reuse an
    // existing name. Example: "/cfg/a.json" writes "/cfg/.a.json.tmp" followed by a number.
    const fs::path tmp = dir / ("." + path.filename().string() + ".tmp" + std::to_string(rd()));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
    if (fd < 0) return fail("open " + tmp.string());
    // The mask of the process must not widen nor narrow what was asked for.
    ::fchmod(fd, mode & 07777);
    const char* p = bytes.data();
    size_t left = bytes.size();
    // write may store fewer bytes than asked; the loop advances by what was written and retries on
    // EINTR.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int saved = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            errno = saved;
            return fail("write " + tmp.string());
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Flushing before the rename keeps the final name from pointing at data not yet on disk after
    // a crash.
    if (::fsync(fd) != 0) {
        const int saved = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        errno = saved;
        return fail("fsync " + tmp.string());
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        return fail("rename " + path.string());
    }
    // Flushes the directory so the rename itself persists; a failure here does not fail the call,
    // as the file is already in place.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

// lstat does not follow links, so a symbolic link, even to a regular file, gives nullopt. Example:
// an mtime of 2 s and 5 ns gives modifiedNanoseconds 2000000005.
std::optional<FileFingerprint> fileFingerprint(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    FileFingerprint f;
    f.size = static_cast<std::uintmax_t>(st.st_size);
    f.modifiedNanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return f;
}

// `out` changes only on success; reading to end of file rather than to st_size takes whatever the
// file holds at the time.
bool readFile(const fs::path& path, std::string& out) {
    // Non-blocking, so that a FIFO put where a file is expected cannot hold
    // the caller in open(); only a regular file is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    out = std::move(text);
    return true;
}

// Both paths are resolved through existing symlinks and normalized, a relative `path` taken
// against `folder`; any filesystem error gives false.
bool isInsideFolder(const fs::path& folder, const fs::path& path, bool allowSame) {
    std::error_code ec;
    std::string base = fs::weakly_canonical(folder, ec).lexically_normal().string();
    if (ec || base.empty()) return false;
    std::string target =
        fs::weakly_canonical(path.is_absolute() ? path : folder / path, ec).lexically_normal().string();
    if (ec) return false;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    if (target == base) return allowSame;
    // The added slash keeps a sibling sharing the prefix outside: base "/a/b" gives prefix
    // "/a/b/", so "/a/bc" fails and "/a/b/c" passes; for the root the prefix is "/" itself.
    const std::string prefix = base == "/" ? base : base + "/";
    return target.size() > prefix.size() && target.compare(0, prefix.size(), prefix) == 0;
}

// Example: "/x/movie.mp4" gives "/x/.movie.mp4.part", hidden beside the target.
fs::path partialFilePath(const fs::path& path) {
    return path.parent_path() / ("." + path.filename().string() + ".part");
}

namespace {

// Copies the whole of `in` into `out` from their current offsets; 0 or errno.
int copyAll(int in, int out, std::uintmax_t size) {
    std::uintmax_t done = 0;
    bool kernelCopy = true;
    while (done < size) {
        // Steps are capped at 1 GiB; copy_file_range with null offsets uses and advances both
        // descriptors' offsets, as read and write do, so switching to the copy by hand mid-way
        // continues where it stopped.
        const std::size_t step = static_cast<std::size_t>(std::min<std::uintmax_t>(size - done, 1u << 30));
        ssize_t n = -1;
        if (kernelCopy) {
            n = ::copy_file_range(in, nullptr, out, nullptr, step, 0);
            // Not between these file systems, or not at all here: by hand.
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                kernelCopy = false;
                // Retries the same step by hand without counting anything done.
                continue;
            }
        } else {
            char buf[1 << 16];
            n = ::read(in, buf, std::min(step, sizeof buf));
            if (n > 0) {
                const char* p = buf;
                // Writes the whole chunk before counting it, resuming after partial writes and
                // EINTR.
                ssize_t left = n;
                while (left > 0) {
                    const ssize_t w = ::write(out, p, static_cast<std::size_t>(left));
                    if (w < 0) {
                        if (errno == EINTR) continue;
                        return errno;
                    }
                    p += w;
                    left -= w;
                }
            }
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;  // the source ended before its size
        done += static_cast<std::uintmax_t>(n);
    }
    return 0;
}

}  // namespace

// Returns 0 or the errno value, and never replaces an existing `to`.
int copyFileAsDocument(const fs::path& from, const fs::path& to, std::string* error) {
    auto failed = [&](int err, const std::string& what) {
        if (error) *error = what + ": " + errnoText(err);
        return err;
    };
    std::error_code ec;
    // symlink_status counts a dangling symlink at `to` as existing too.
    if (fs::exists(fs::symlink_status(to, ec))) return failed(EEXIST, to.string());
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return failed(errno, "open " + from.string());
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        // fstat may succeed on something that is not a regular file and leave errno at 0; EINVAL
        // is reported then.
        const int err = errno ? errno : EINVAL;
        ::close(in);
        return failed(err, from.string() + " is no file");
    }
    const fs::path part = partialFilePath(to);
    ::unlink(part.c_str());  // a part left by an earlier attempt
    // The umask decides the mode, as for any document the user makes.
    const int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        return failed(err, "create " + part.string());
    }
    // Only the st_size bytes seen at open are copied; a source that shrinks meanwhile ends in EIO
    // from copyAll.
    int err = copyAll(in, out, static_cast<std::uintmax_t>(st.st_size));
    if (!err && ::fsync(out) != 0) err = errno;
    // close can report a delayed write error, so its result counts when nothing failed before.
    if (::close(out) != 0 && !err) err = errno;
    ::close(in);
    // RENAME_NOREPLACE fails with EEXIST when `to` appeared after the check above, so an existing
    // file is never replaced.
    if (!err && ::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        err = errno;
        // A file system without a rename that never replaces: a second name,
        // which is refused as well when `to` exists.
        if (err == EINVAL || err == ENOSYS) err = ::link(part.c_str(), to.c_str()) == 0 ? 0 : errno;
        // After a successful link both names refer to the copy; removing the part leaves only
        // `to`.
        if (!err) ::unlink(part.c_str());
    }
    // Any failure removes the partial file, so no hidden part is left behind.
    if (err) {
        ::unlink(part.c_str());
        return failed(err, "copy " + from.string() + " to " + to.string());
    }
    // Flushes the target's directory so the new name persists; a failure to open it is ignored
    // because the copy is already complete.
    const fs::path dir = to.has_parent_path() ? to.parent_path() : fs::path(".");
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return 0;
}

}  // namespace pm
