/*
 * Finds where the whole part of a fragmented movie ends by walking only its top-level box headers,
 * then cuts the file there. wholeFragmentsEnd tracks whether a "moof" has opened a fragment whose
 * "mdat" has not yet come; trimToWholeFragments compares that end with the file's size and
 * truncates. The path overload opens the file, syncs its data when bytes were cut, and closes it.
 */
#include "media/whole_fragments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "media/mp4_boxes.h"

namespace pm {

std::optional<std::uint64_t> wholeFragmentsEnd(int fd) {
    const mp4::FileBytes file(fd);
    mp4::BoxWalker top(file);
    std::uint64_t wholeEnd = 0;
    bool movieHeader = false, fragmentOpen = false;
    std::optional<mp4::Box> box;
    // A box "to the end of the file" (size 0) is never closed, and one that
    // runs past the file's end is cut off: the whole part ends before either.
    while ((box = top.next()) && !box->toEnd) {
        if (box->is("moof")) {
            // Boxes after a "moof" do not move the end until its "mdat" arrives, so a fragment
            // missing its "mdat" is dropped whole.
            fragmentOpen = true;
        } else if (box->is("mdat")) {
            fragmentOpen = false;
            wholeEnd = box->end;
        } else if (!fragmentOpen) {
            if (box->is("moov")) movieHeader = true;
            wholeEnd = box->end;
        }
    }
    // Asked only when the walk ran out of boxes; a size-0 box ends the loop with `box` still set.
    if (!box && top.why() == mp4::WalkEnd::unreadable) return std::nullopt;
    if (!movieHeader) return std::nullopt;
    return wholeEnd;
}

std::optional<FragmentTrim> trimToWholeFragments(int fd) {
    const auto end = wholeFragmentsEnd(fd);
    struct stat st {};
    if (!end || ::fstat(fd, &st) != 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // An end at or past the size, such as a file ending on a whole "mdat", cuts nothing.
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
