#pragma once
// The capture's timeline arithmetic, with no device, library or thread of its
// own: where each grabbed picture and each sound sample lands in which file.
//
// Time is the monotonic clock in microseconds: a jump of the wall clock (a
// time server's correction, the user setting the clock) neither stretches a
// file nor moves its pictures. The wall clock only names and dates the
// files. Each file (segment) covers [startUs, endUs) less its pauses; a file
// switch ends the old segment and begins the new one at the same instant.
// Pictures sit on the file's grid of frame slots (time base 1/600 s), the
// first at zero on a keyframe. A keyframe follows once the group since the
// last one lasts two seconds and holds two seconds' worth of pictures at the
// asked rate (a screen that changes every frame: every two seconds), else
// at the latest after kLongestKeyframeIntervalSeconds: whoever seeks or cuts
// there decodes at most that many pictures from the keyframe before, and a
// screen that mostly stands still (a picture or two a second) writes few of
// the costly keyframes. Sound sits on one sample timeline of the
// session (48 kHz from the session's epoch); each file takes the samples of
// its span, its first at zero.
//
// Every class here belongs to the one thread that uses it.
#include <climits>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace pm::capture_detail {

inline constexpr int kTimescale = 600;  // video time base 1/600
inline constexpr int kSampleRate = 48000;
inline constexpr int kChannels = 2;
inline constexpr int kAacFrame = 1024;
inline constexpr std::int64_t kForever = INT64_MAX;
inline constexpr double kKeyframeIntervalSeconds = 2.0;
inline constexpr double kLongestKeyframeIntervalSeconds = 30.0;

// One file's span on the wall clock.
struct SegmentSpan {
    int id = 0;
    std::int64_t startUs = 0;
    std::int64_t endUs = kForever;                              // kForever while the file records
    std::vector<std::pair<std::int64_t, std::int64_t>> pauses;  // [from, to); to is kForever while paused
    bool hasAudio = false;
    // The file's first picture came: its start is settled (see
    // SegmentList::dateFromFirstPicture).
    bool pictured = false;

    bool isOpen() const { return endUs == kForever; }
    // Time inside the file for a wall-clock time, none inside a pause.
    std::optional<std::int64_t> fileTimeUs(std::int64_t t) const;
    // The paused time that ended at or before t.
    std::int64_t pausedUsBefore(std::int64_t t) const;
    // The file's length: its span less its pauses (a pause still open at the
    // end lasts until the end); 0 while it records.
    std::int64_t lengthUs() const;
};

// How late a file's first picture may come and still stand for the file's
// start. A later one dates the file: nothing was seen before it.
inline constexpr std::int64_t kLateFirstPictureUs = 500000;

// The span of a file whose first picture was taken at t: a picture later
// than kLateFirstPictureUs after the file's start (a share whose first
// picture was slow, a machine too busy to grab) becomes its start, and the
// file's sound begins there too. The file's pauses before it fall away.
// Unchanged for a picture inside a pause, or after the file's end.
SegmentSpan datedFromFirstPicture(SegmentSpan span, std::int64_t t);

// The 1/600 s ticks of one frame slot at `fps`.
inline int slotTicks(int fps) { return kTimescale / (fps < 1 ? 1 : fps); }

// The monotonic time of a picture that its device stamped with the wall
// clock (x11grab does, just before it reads the screen): the stamp's age on
// the wall clock, taken back from now on the monotonic clock. An age below
// zero or above a second is a jump of the wall clock between the stamp and
// now: the picture then counts as taken now.
std::int64_t monotonicPictureTime(std::int64_t wallStampUs, std::int64_t wallNowUs, std::int64_t monotonicNowUs);

// --- Pictures ------------------------------------------------------------------

// The file a picture taken at t belongs to: a picture up to half a slot
// early belongs to the file that begins then, one within half a slot of a
// file's end already to the next file. Null when no file takes it.
const SegmentSpan* segmentForPicture(const std::vector<SegmentSpan>& spans, std::int64_t t, int fps);
// The highest id of the ended files whose end a picture taken at t has
// passed; -1 for none.
int lastSegmentEndedBy(const std::vector<SegmentSpan>& spans, std::int64_t t, int fps);

// Where the pictures of one encoder go: the file's slot of each picture, the
// keyframes, and the encoder's own running timestamps across files.
class VideoTimeline {
public:
    struct Placement {
        int segment = 0;
        std::int64_t pts = 0;  // in the file, 1/600 s
        bool keyframe = false;
        int ticks = 20;           // one slot
        std::int64_t fileUs = 0;  // when it was taken, in file time
    };

    // The slot of a picture taken at t in `seg`; none inside a pause, and
    // none for a picture whose moment the last picture's slot already covers
    // (taken in a burst after a stall). A keyframe at the file's start, and
    // where the group since the last one is long enough (see above).
    std::optional<Placement> place(const SegmentSpan& seg, std::int64_t t, int fps) const;
    // Whether a picture identical to the last one may be left out there
    // (the last one lasts longer): never on a keyframe, and at least twice a
    // second a picture is written so that fragments keep coming.
    bool mayLeaveOut(const Placement& p) const;
    // Notes a picture left out there; false when a picture left out before
    // already had its slot (two pictures of a jittery grab in one slot),
    // so that each slot counts once as unchanged.
    bool leaveOut(const Placement& p);
    // Takes the placement; answers the encoder's timestamp for the picture.
    std::int64_t commit(const Placement& p);
    // The files up to `id` ended with no picture after them.
    void noteEnded(int id) {
        if (id > currentSegment_) currentSegment_ = id;
    }
    int currentSegment() const { return currentSegment_; }

private:
    int currentSegment_ = -1;       // file of the last picture placed
    std::int64_t lastPts_ = -1;     // its slot
    std::int64_t lastLeftOut_ = -1;  // the slot of the last picture left out
    std::int64_t lastKeyPts_ = 0;   // the last keyframe's slot in that file
    int groupPictures_ = 0;         // pictures committed from it on (itself included)
    std::int64_t encoderPts_ = -1;  // the encoder's last timestamp
};

// The frames of one file against its frame slots: what was written, what was
// left out as unchanged and what was lost, and the longest stretch of the
// file's time with no picture taken. The encoder thread's while the file
// records, then the muxer's.
class FrameAccounting {
public:
    // A picture taken at file time fileUs was written or left out unchanged.
    void seen(std::int64_t fileUs) {
        if (fileUs - lastSeenUs_ > longestGapUs_) longestGapUs_ = fileUs - lastSeenUs_;
        if (fileUs > lastSeenUs_) lastSeenUs_ = fileUs;
    }
    struct Report {
        std::int64_t slots = 0;      // at the asked rate over the file's length
        std::int64_t written = 0;    // pictures in the file
        std::int64_t unchanged = 0;  // left out: the screen had not changed
        std::int64_t lost = 0;       // neither: the capture missed them
        std::int64_t longestGapUs = 0;
    };
    // The report of a file that is `lengthUs` long, recorded at `fps`.
    Report report(std::int64_t lengthUs, int fps, std::int64_t written, std::int64_t unchanged) const;

private:
    std::int64_t lastSeenUs_ = 0;
    std::int64_t longestGapUs_ = 0;
};

// The duration of a file's last picture: up to the file's end, else one slot.
std::int64_t lastPictureDuration(const SegmentSpan& seg, std::int64_t pts, int fps);

// --- Sound -----------------------------------------------------------------------

// The session's sample timeline: sample 0 is the wall-clock time epochUs.
struct SampleClock {
    std::int64_t epochUs = 0;
    std::int64_t sampleAt(std::int64_t us) const;
    std::int64_t usAt(std::int64_t sample) const { return epochUs + sample * 1000000 / kSampleRate; }
};

// What of a chunk of samples [first, end) on the session's timeline goes into
// one file whose next sample is `nextFileSample`.
struct AudioChunkPlan {
    bool touches = false;        // some of the chunk lies in the file (outside its pauses)
    std::int64_t silence = 0;    // samples of silence before it (sound went missing)
    std::int64_t offset = 0;     // the first sample of the chunk that goes in
    std::int64_t count = 0;      // how many go in
    bool endsFile = false;       // the chunk reaches the file's end
    std::int64_t endSample = 0;  // the file's end on the session's timeline, when it ends
};
AudioChunkPlan planAudioChunk(const SegmentSpan& seg, const SampleClock& clock, std::int64_t first, std::int64_t end,
                              std::int64_t nextFileSample);
// The samples a file holds when its sound ends at `endSample`.
std::int64_t audioLengthAt(const SegmentSpan& seg, const SampleClock& clock, std::int64_t endSample);

// The AAC encoder's priming: its first packet starts `priming` samples before
// zero; the sound moves later by it in the file, so that both tracks begin at
// zero.
inline std::int64_t audioFilePts(std::int64_t encoderPts, int priming) { return encoderPts + priming; }

// The microphone's place on the session's sample timeline. The first packet
// of a device is anchored at its arrival less its duration (PulseAudio's
// first packets come late and mis-stamped); later packets follow by sample
// count. Sound that went missing (every packet of a second late by more than
// a quarter second) moves the timeline on; a device clock running ahead
// moves it back.
class SoundClock {
public:
    // The next sample of a timeline that goes on in silence.
    std::int64_t next() const { return next_; }
    // Silence up to `sample`: the samples to write, from next().
    std::int64_t silenceUpTo(std::int64_t sample);
    // A new device: its first packet anchors again.
    void reanchor() { anchored_ = false; }
    struct Placed {
        std::int64_t firstSample = 0;
        std::int64_t lostSamples = 0;   // sound that went missing before it (for the log)
        std::int64_t aheadSamples = 0;  // the device's clock ran ahead by this much (for the log)
    };
    // A packet of n samples that arrived at arrivalUs.
    Placed place(const SampleClock& clock, std::int64_t arrivalUs, std::int64_t n);
    // The window of lateness begins at nowUs.
    void startWindow(std::int64_t nowUs) { windowUs_ = nowUs; }

private:
    std::int64_t next_ = 0;
    bool anchored_ = false;
    std::int64_t behindMin_ = INT64_MAX;
    std::int64_t windowUs_ = 0;
};

}  // namespace pm::capture_detail
