#pragma once
// What an MPEG-4 movie's headers claim of its samples, checked against its
// size before a reader that believes them opens it: FFmpeg's reader makes an
// index entry for every sample a header claims, so a few hundred bytes that
// claim a hundred million samples cost gigabytes and seconds.
#include <cstdint>
#include <filesystem>

namespace pm::mp4 {

// Whether the samples the movie's tables claim (the sample size tables of
// its tracks and the runs of its fragments, added up) are no more than its
// bytes: every sample takes at least one. True for a file that is not an
// MPEG-4 movie (nothing is claimed) and for one that cannot be read.
bool claimedSamplesFit(const std::filesystem::path& path);

}  // namespace pm::mp4
