#include "media/whole_fragments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pm {
namespace {

bool readAt(int fd, unsigned char* buf, std::size_t n, std::uint64_t at) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(at + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

std::uint64_t bigEndian(const unsigned char* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

std::optional<std::uint64_t> wholeFragmentsEnd(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t at = 0, wholeEnd = 0;
    bool movieHeader = false, fragmentOpen = false;
    while (fileSize - at >= 8) {
        unsigned char h[16];
        if (!readAt(fd, h, 8, at)) return std::nullopt;
        std::uint64_t size = bigEndian(h, 4);
        std::uint64_t header = 8;
        if (size == 1) {
            if (fileSize - at < 16 || !readAt(fd, h + 8, 8, at + 8)) break;
            size = bigEndian(h + 8, 8);
            header = 16;
        }
        // A box "to the end of the file" (size 0) is never closed, and a
        // size beyond the file's end is a box cut off.
        if (size < header || size > fileSize - at) break;
        const std::uint64_t end = at + size;
        if (!std::memcmp(h + 4, "moof", 4)) {
            fragmentOpen = true;
        } else if (!std::memcmp(h + 4, "mdat", 4)) {
            fragmentOpen = false;
            wholeEnd = end;
        } else if (!fragmentOpen) {
            if (!std::memcmp(h + 4, "moov", 4)) movieHeader = true;
            wholeEnd = end;
        }
        at = end;
    }
    if (!movieHeader) return std::nullopt;
    return wholeEnd;
}

std::optional<FragmentTrim> trimToWholeFragments(int fd) {
    const auto end = wholeFragmentsEnd(fd);
    struct stat st {};
    if (!end || ::fstat(fd, &st) != 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (*end >= size) return FragmentTrim{size, 0};
    if (::ftruncate(fd, static_cast<off_t>(*end)) != 0) return std::nullopt;
    return FragmentTrim{*end, size - *end};
}

std::optional<FragmentTrim> trimToWholeFragments(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto trim = trimToWholeFragments(fd);
    if (trim && trim->cut > 0) ::fdatasync(fd);
    ::close(fd);
    return trim;
}

}  // namespace pm
