// A movie file as found in the recordings folder, read by both box readers:
// the playable length of a fragmented movie and the movie header's duration.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "fuzz_files.h"
#include "media/fragmented_movie.h"
#include "model/video_clip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const auto file = pm::fuzz::writeScratch("movie.mp4", data, size);
    if (auto m = pm::measureFragmentedMovie(file)) {
        if (!(m->seconds >= 0) || !std::isfinite(m->seconds) || m->fragments < 1) std::abort();
    }
    if (auto d = pm::mp4Duration(file)) {
        if (!(*d >= 0)) std::abort();
    }
    return 0;
}
