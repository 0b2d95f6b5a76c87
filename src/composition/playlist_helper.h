#pragma once
// An ordered list of recordings, and a stretch cut out of it between two
// absolute times (seconds since 1970). Gaps between recordings are not
// footage: the parts of a stretch are laid end to end.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "media/media_time.h"
#include "model/video_clip.h"

namespace pm {

// Where to start reading inside one recording's movie, and for how long.
struct ClipCut {
    MediaTime start;
    MediaTime duration;
    bool operator==(const ClipCut&) const = default;
};

class PlaylistHelper {
public:
    // A run of consecutive recordings of the list with the times where the
    // stretch begins and ends.
    class SubVideoClips {
    public:
        std::vector<VideoClipPtr> clips;  // recordings firstIndex...lastIndex of the list
        std::int64_t firstIndex = 0;      // index of clips[0] in the list
        double startTime = 0;             // inside the first recording
        double endTime = 0;               // inside the last recording
        double duration = 0;              // seconds of footage

        // The cut points, one per recording of `clips`; computed on first read.
        // Times outside the recordings are not corrected here (a negative
        // start, a part longer than its file): the export keeps each part
        // inside its movie.
        const std::vector<ClipCut>& clipInfo();
        void setClipInfo(std::vector<ClipCut> info) { clipInfo_ = std::move(info); }
        bool hasClipInfo() const { return clipInfo_.has_value(); }

    private:
        std::optional<std::vector<ClipCut>> clipInfo_;
    };

    explicit PlaylistHelper(std::vector<VideoClipPtr> videoClips);

    const std::vector<VideoClipPtr>& videoClips() const { return videoClips_; }
    // Sum of the recordings' lengths; computed on first read.
    double totalDuration();
    void setTotalDuration(double value) { totalDuration_ = value; }

    // The stretch of recordings startIndex...endIndex (both included) between
    // the two times. Without a duration the cut points are computed at once
    // and the duration is the footage they hold. Indices outside the list or
    // a first index after the last stop the program.
    std::shared_ptr<SubVideoClips> subVideoClips(std::int64_t startIndex, std::int64_t endIndex,
                                                 std::optional<double> duration, double startTime, double endTime);

private:
    std::vector<VideoClipPtr> videoClips_;
    std::optional<double> totalDuration_;
};

}  // namespace pm
