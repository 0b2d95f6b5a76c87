#pragma once
// What an MPEG-4 movie's headers claim, checked before FFmpeg's reader, which
// believes them, opens it. That reader makes an index entry for every sample
// a header claims (a few hundred bytes that claim a hundred million samples
// cost gigabytes and seconds), and spends seconds of computing, which its
// interrupt callback does not stop, on each fragment of a movie one of whose
// tracks has no track header or a track number of 2^31 or more.
#include <filesystem>

namespace pm::mp4 {

// Whether the movie's claims fit it: the samples its tables claim (the
// sample size tables of its tracks and the runs of its fragments, added up)
// are no more than its bytes, as every sample takes at least one, and every
// track has its track header, and every track number (of a track, of its
// defaults for fragments, of a fragment's track) is under 2^31. True for a
// file that is not an MPEG-4 movie (nothing is claimed) and for one that
// cannot be read.
bool claimsFitFile(const std::filesystem::path& path);

}  // namespace pm::mp4
