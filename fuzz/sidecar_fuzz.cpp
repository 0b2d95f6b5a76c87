// Sidecar bytes as found beside a recording: parsed into a clip, which is
// then described for the log and written back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_files.h"
#include "model/video_clip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static const bool ready = [] {
        setenv("XDG_DATA_HOME", pm::fuzz::scratchFolder().c_str(), 1);
        // A movie named by the sidecar is not there: the probe answers as for an empty file.
        pm::setMovieDurationProbe([](const std::filesystem::path&) { return std::optional<double>(); });
        return true;
    }();
    (void)ready;
    auto clip = pm::VideoClip::fromSidecarText(std::string(reinterpret_cast<const char*>(data), size));
    if (!clip) return 0;
    (void)clip->debugDescription();
    (void)clip->startDate();
    const std::string again = clip->sidecarText();
    // What the program writes it reads back, naming the same movie.
    const auto back = pm::VideoClip::fromSidecarText(again);
    if (!back || back->relativePath() != clip->relativePath()) std::abort();
    return 0;
}
