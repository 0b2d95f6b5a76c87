// A movie's duration as the listing measures a clip whose sidecar gives no
// usable length: the box readers first, then the media library's reader
// (FFmpeg) with its open limited in time and its allocations limited. An
// input that takes longer than scripts/fuzz.sh's -timeout, or more memory
// than its -rss_limit_mb, is a finding.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "fuzz_files.h"
#include "media/media_asset.h"
#include "model/video_clip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static const bool quiet = (av_log_set_level(AV_LOG_QUIET), true);
    (void)quiet;
    // A new name each time: the media reader keeps answers by path, size
    // and change time.
    static std::uint64_t serial = 0;
    pm::fuzz::emptyScratch();
    const auto file = pm::fuzz::writeScratch("movie" + std::to_string(++serial) + ".mp4", data, size);
    if (const auto d = pm::probeMovieDuration(file)) {
        if (!(*d >= 0) || !std::isfinite(*d)) std::abort();
    }
    // The media reader on its own, as the studio and the export ask it.
    if (const auto info = pm::probeMediaAsset(file)) {
        if (!(info->durationSeconds >= 0) || !std::isfinite(info->durationSeconds)) std::abort();
    }
    return 0;
}
