#pragma once
// The whole part of a fragmented MPEG-4 movie whose writing stopped midway
// (the disk filled up, the program was killed): its header boxes and every
// fragment (a "moof" box and the "mdat" box after it) that is in the file to
// its last byte. A fragment cut off makes decoders fail at the movie's end,
// so a movie kept after such a stop ends at its last whole fragment.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace pm {

// Where the whole part ends, reading the top-level box headers of the file
// open for reading at `fd`. None when the file cannot be read or has no whole
// movie header ("moov").
std::optional<std::uint64_t> wholeFragmentsEnd(int fd);

struct FragmentTrim {
    std::uint64_t kept = 0;  // bytes that remain
    std::uint64_t cut = 0;   // bytes removed from the end
};

// Cuts the file (open for reading and writing at `fd`, or at `path`) to its
// whole part. None when it has no whole movie header or cannot be cut; a
// file that ends whole is left as it is (nothing cut).
std::optional<FragmentTrim> trimToWholeFragments(int fd);
std::optional<FragmentTrim> trimToWholeFragments(const std::filesystem::path& path);

}  // namespace pm
