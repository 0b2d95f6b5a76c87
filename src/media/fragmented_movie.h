#pragma once
// Reading what survives of a fragmented MPEG-4 movie whose writer stopped
// without finishing it (killed, crashed, out of room): the movie header and
// the fragments written whole, possibly followed by a cut-off fragment.
#include <filesystem>
#include <optional>

namespace pm {

struct PlayableMovieLength {
    double seconds = 0;      // end of the last whole picture (sound alone when there is no picture)
    double longest = 0;      // end of the longest track, picture or sound
    int fragments = 0;       // fragments read
    bool truncated = false;  // the file ends inside a fragment
};

// The playable length of a fragmented movie, from its fragment headers (no
// decoding): each track's samples count up to the first one whose bytes are
// not all in the file. None when the file has no movie header or no
// fragments (an unfragmented movie), or cannot be read.
std::optional<PlayableMovieLength> measureFragmentedMovie(const std::filesystem::path& path);

}  // namespace pm
