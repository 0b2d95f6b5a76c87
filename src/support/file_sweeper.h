#pragma once
// Deletes recordings (a movie and its JSON sidecar) from the recordings
// folder: every recording that started before a given moment (sign-out), and
// a periodic sweep, started at launch, that keeps the folder within 5 hours
// and 10 GiB.
//
// The recording subsystem hands the sweeper the listing of recordings on disk
// (setRecordingLister). The periodic sweep judges a recording's age by when
// it ended, not when it started: the later of its start plus its length and
// its movie's modification time, so the last five hours of recorded time
// stay, whatever the clock did while they were recorded; a date ahead of the
// clock counts as the moment the sweeper first saw it, kept in the folder
// (kFirstSeenFile) so that a restart does not see it anew; under the size
// bound such a recording goes first. Besides the listed
// recordings, the sweep counts every other recording file at the top of the
// folder (a movie without its sidecar, a sidecar without its movie), dated by
// its modification time; a link or anything but a regular file is never
// one. Both paths of a recording are checked before anything is removed:
// each must lie inside the recordings folder once its symbolic links are
// resolved, and outside the export folder; a recording still being written
// is never removed.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"

namespace pm {

// What the sweeper reads of a recording.
struct SweptRecording {
    double startTime = 0;                // seconds since 1970
    std::filesystem::path localPath;     // the movie
    std::filesystem::path metadataFile;  // the sidecar; empty for a file found without one
    double length = 0;                   // seconds recorded, as far as its sidecar says
};

// Any recording type with startTime(), localPath() and metadataFile(), and
// length() when it has one (the recording model's clips).
template <class Clip>
SweptRecording sweptRecording(const Clip& clip) {
    SweptRecording r{clip.startTime(), clip.localPath(), clip.metadataFile()};
    if constexpr (requires { clip.length(); }) r.length = clip.length();
    return r;
}

// The recordings the program still needs, however old they are: those the
// studio shows, and those a save that is not made yet is made from. Each
// holder sets its own list (an empty one lets go); asked from the sweep's
// thread. The application makes one, which lives as long as the process
// (holders let go in their own destructors, whenever those run), and hands it
// to the sweeper and to every holder.
class NeededRecordings {
public:
    void set(const std::string& holder, const std::vector<std::filesystem::path>& movies);
    bool contains(const std::filesystem::path& movie) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::set<std::filesystem::path>> held_;
};

class FileSweeper {
public:
    // The recordings on disk; `includeIncomplete` adds the unfinished ones.
    using RecordingLister = std::function<std::vector<SweptRecording>(bool includeIncomplete)>;

    static constexpr double kSweepInterval = 300;                // seconds
    static constexpr double kRetention = 18000;                  // 5 hours
    static constexpr std::uint64_t kSizeLimit = 10737418240ULL;  // 10 GiB
    // How the recorder names its movies; their sidecars share the name.
    static constexpr const char* kRecordingPrefix = "pelmarot-screenrecord-";
    // Where the sweep keeps, in the recordings folder, when it first saw
    // each recording dated ahead of the clock.
    static constexpr const char* kFirstSeenFile = ".first-seen-ahead";

    // `defaults`: the user's settings, where the export folder is stored
    // (they outlive the sweeper). The sweep's clock and timers, the queue its
    // timers fire on, and the worker queue a deletion the user asks for runs on.
    // `recordingsFolder` empty: the application's recordings folder.
    // `sweepQueue` null: a serial queue of the sweeper's own, where the
    // periodic sweep reads the sidecars and deletes.
    FileSweeper(const UserDefaults& defaults, Clock& clock, TimerFactory& timers, Queue& timerQueue, Queue& worker,
                std::filesystem::path recordingsFolder = {}, std::shared_ptr<Queue> sweepQueue = nullptr);
    ~FileSweeper();

    // Until a lister is set the sweeper finds no recordings.
    void setRecordingLister(RecordingLister lister);
    // Whether a movie is being recorded now: such a recording is never
    // removed. Unset: none is.
    void setRecordingInUse(std::function<bool(const std::filesystem::path& movie)> inUse);
    // Whether the program still needs a recording: the periodic sweep passes
    // such a one over, past its age or the size limit; a removal asked for
    // (deleteVideos, at sign-out) does not. Unset: none is.
    void setRecordingNeeded(std::function<bool(const std::filesystem::path& movie)> needed);
    // The export folder, whose files are never removed (default: the export
    // folder stored in the settings the sweeper was made with).
    void setExportFolder(std::function<std::optional<std::filesystem::path>()> folder);
    // Adapts a lister of shared clips (for example RecordManager's listing).
    template <class ClipPtr>
    void setClipLister(std::function<std::vector<ClipPtr>(bool)> clips) {
        setRecordingLister([clips = std::move(clips)](bool includeIncomplete) {
            std::vector<SweptRecording> out;
            for (const auto& c : clips(includeIncomplete)) {
                if (c) out.push_back(sweptRecording(*c));
            }
            return out;
        });
    }

    // Deletes every recording, finished or not, that started strictly before
    // `date` (seconds since 1970).
    void deleteVideos(double olderThan);
    void deleteVideos(std::chrono::system_clock::time_point olderThan);
    // Removes the movie, then (when that worked) the sidecar; neither when
    // either path may not be removed (see above).
    void deleteVideo(const SweptRecording& recording);
    template <class Clip>
    void deleteVideo(const Clip& clip) {
        deleteVideo(sweptRecording(clip));
    }
    // deleteVideos() on the worker queue, so that reading
    // the recordings' sidecars never holds up the main thread; `done` runs on
    // the main queue afterwards.
    void deleteVideosInBackground(double olderThan, std::function<void()> done);
    // Removes every recording file the periodic sweep counts (the listed
    // recordings, finished or not, whatever their dates, and every other
    // recording file at the top of the folder), with the same checks; only
    // one being recorded stays. The sign-out's deletion.
    void deleteAll();
    // deleteAll() on the worker queue; `done` runs on the main queue afterwards.
    void deleteAllInBackground(std::function<void()> done);

    // The periodic sweep: a sweep at once, then one every kSweepInterval
    // (the timer runs on the timer queue, each sweep on the sweep queue).
    void start();
    void stop();
    bool paused() const;
    void setPaused(bool paused);
    bool hasTimer() const;
    bool timerIsValid() const;
    // One tick of the periodic sweep (unless paused): the recordings that
    // ended more than kRetention ago go, then the oldest until every
    // recording file of the folder together stays within kSizeLimit.
    void tick();

private:
    // A recording as the periodic sweep judges it.
    struct Judged {
        SweptRecording recording;
        double ended = 0;  // when it ended (see above)
        std::uint64_t bytes = 0;
        bool ahead = false;  // dated ahead of the clock
    };
    std::vector<SweptRecording> list(bool includeIncomplete) const;
    // The listed recordings, incomplete ones included, and every other
    // recording file at the top of the folder (no sidecar).
    std::vector<SweptRecording> found() const;
    // found(), each with when it ended.
    std::vector<Judged> judge();
    // Removes a file found without its recording (see deleteRecording).
    void deleteLoose(const std::filesystem::path& file, bool spareNeeded);
    void deleteFound(const SweptRecording& recording, bool spareNeeded);
    // `work` on the worker queue while the sweeper lives, then `done` on the
    // main queue.
    void inBackground(std::function<void()> work, std::function<void()> done);
    // The recordings that started before `olderThan`; those still needed are
    // kept when `spareNeeded`.
    void deleteOlder(double olderThan, bool spareNeeded);
    void deleteRecording(const SweptRecording& recording, bool spareNeeded);
    std::filesystem::path recordingsFolder() const;
    void sweepOnQueue();
    // Why `path` of `recording` may not be removed; empty when it may.
    std::string refusal(const SweptRecording& recording, const std::filesystem::path& path,
                        const std::filesystem::path& folder, const std::optional<std::filesystem::path>& exports,
                        bool spareNeeded) const;

    const UserDefaults& defaults_;
    Clock& clock_;
    TimerFactory& timers_;
    Queue& timerQueue_;
    Queue& worker_;
    std::filesystem::path recordingsFolder_;
    mutable std::mutex mutex_;
    RecordingLister lister_;
    std::function<bool(const std::filesystem::path&)> inUse_;
    std::function<bool(const std::filesystem::path&)> needed_;
    std::function<std::optional<std::filesystem::path>()> exportFolder_;
    std::shared_ptr<Queue> sweepQueue_;
    bool paused_ = false;
    std::unique_ptr<Timer> timer_;
    // Movies dated ahead of the clock, with the moment the sweep first saw
    // each so (their age counts from then), whether their start was, and
    // the movie's date when it was. Read and written by the sweep only,
    // kept in kFirstSeenFile and read from it at the first sweep.
    struct Ahead {
        double since = 0;
        bool start = false;
        double modified = 0;  // NAN: the movie's date was not ahead
    };
    std::map<std::filesystem::path, Ahead> firstSeenAhead_;
    bool firstSeenRead_ = false;
    void readFirstSeen();
    void writeFirstSeen() const;
    // Work on other threads runs under the lock while the sweeper lives; the
    // destructor waits for a sweep under way.
    struct Life {
        std::mutex mutex;
        std::atomic<bool> alive{true};
    };
    std::shared_ptr<Life> life_ = std::make_shared<Life>();
};

}  // namespace pm
