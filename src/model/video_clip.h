#pragma once
// One recording: an MPEG-4 movie in the recordings folder and the JSON sidecar
// beside it. The recording manager creates clips and writes their sidecars;
// the library, the editor, the players and the sweeper read them.
//
// Clips are shared objects (the manager, the studio and the players hold the
// same clip): always handle them through VideoClipPtr.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace pm {

// What a recording holds. Raw values are stored in sidecars ("type").
enum class ScreenRecordingType : int {
    screen = 0,           // the screen alone
    screenAndCamera = 1,  // the screen with the camera window
    reserved = 2,         // never produced; read back unchanged
};

// The type for a raw value, or none for anything but 0, 1 and 2.
std::optional<ScreenRecordingType> screenRecordingTypeFromRaw(std::int64_t raw);
const char* screenRecordingTypeName(ScreenRecordingType type);

// The folder name every relative path starts with: "Pelmarot/data".
inline constexpr const char* kRecordingsFolderMarker = "Pelmarot/data";

// Reading the duration of a movie file. The default reads the MPEG-4 boxes
// (a fragmented movie's fragments, else the movie header) and asks the media
// reader (media/, limited in time and memory) only when they do not tell;
// tests may install another probe.
// A probe answers none when the file cannot be read or has no duration yet.
using MovieDurationProbe = std::function<std::optional<double>(const std::filesystem::path&)>;
void setMovieDurationProbe(MovieDurationProbe probe);  // empty restores the default
std::optional<double> probeMovieDuration(const std::filesystem::path& movie);
// The duration in an MPEG-4 file's movie header; none when the file has no
// movie header yet.
std::optional<double> mp4Duration(const std::filesystem::path& path);

// The movie of a clip (the asset): made from the movie's path on first use.
// Two assets are equal when they stand for the same file path.
class VideoAsset {
public:
    explicit VideoAsset(std::filesystem::path path) : path_(std::move(path)) {}
    const std::filesystem::path& path() const { return path_; }
    // Seconds, read from the file each time (the movie may still be growing);
    // 0 when the file has no readable duration yet.
    double durationSeconds() const;
    bool operator==(const VideoAsset& other) const { return path_ == other.path_; }

private:
    std::filesystem::path path_;
};
using VideoAssetPtr = std::shared_ptr<VideoAsset>;

class VideoClip;
using VideoClipPtr = std::shared_ptr<VideoClip>;

class VideoClip {
public:
    using Clock = std::chrono::system_clock;

    // A clip for a movie that is starting now. `url` is the movie's path; it
    // must contain "Pelmarot/data" (the recording manager names movies in the
    // recordings folder only); otherwise PlatformException
    // "NSInvalidArgumentException" is thrown (uncaught, the program stops).
    // `nowSeconds` overrides the start time (seconds since 1970) for tests.
    VideoClip(std::int64_t id, const std::filesystem::path& url, ScreenRecordingType type,
              std::optional<double> nowSeconds = std::nullopt);
    static VideoClipPtr make(std::int64_t id, const std::filesystem::path& url, ScreenRecordingType type,
                             std::optional<double> nowSeconds = std::nullopt);

    // A clip from a decoded sidecar, or nullptr when the sidecar cannot make
    // one: "length" or "start_time" missing or not numbers, neither
    // "relative_path" nor a usable "local_path", or a relative path that
    // leaves the recordings folder. Never throws.
    static VideoClipPtr fromJSON(const nlohmann::json& json);
    // The sidecar object: "id", "length", "relative_path", "start_time",
    // "completed", "type", "viewed", and "error"/"title" when set.
    nlohmann::json toJSON() const;
    // The sidecar's bytes: compact JSON with every "/" inside strings written as "\/".
    std::string sidecarText() const;
    // Parses sidecar bytes (both slash forms) into a clip; nullptr on bad JSON
    // or fields, and, without parsing, on more than kMaxSidecarBytes or arrays
    // and objects nested deeper than kMaxSidecarDepth.
    static VideoClipPtr fromSidecarText(const std::string& bytes);
    // A sidecar is a few hundred bytes of one flat object.
    static constexpr std::size_t kMaxSidecarBytes = 1 << 20;
    static constexpr int kMaxSidecarDepth = 8;
    // A sidecar "length" beyond this (or not finite) is not believed: the
    // movie's own duration is taken instead, as for a missing length.
    // A number too large for a double ("length": 1e400) reads as the largest
    // double of its sign.
    static constexpr double kMaxSidecarLength = 7 * 24 * 3600.0;
    // A "start_time" further from 1970 than this (either way) is refused: the
    // start date is held in nanoseconds, which reach about 292 years.
    static constexpr double kMaxSidecarStartTime = 8e9;

    // The path of a movie from the first "Pelmarot/data" on, or none.
    static std::optional<std::string> relativePath(const std::filesystem::path& url);
    // Keys of the sidecar.
    static constexpr const char* kLocalPathKey = "local_path";  // read only, never written

    virtual ~VideoClip() = default;

    std::int64_t id() const { return id_; }
    ScreenRecordingType type() const { return type_; }

    double length() const;
    void setLength(double seconds);
    // The movie: Application Support folder + relativePath(). Made on first use and kept.
    std::filesystem::path localPath() const;
    // The sidecar: localPath() with the extension "json".
    std::filesystem::path metadataFile() const;
    // The movie path the clip was created with, or the sidecar's "local_path"; never written.
    std::optional<std::filesystem::path> absoluteURL() const;
    void setAbsoluteURL(std::optional<std::filesystem::path> url);
    std::string relativePath() const;
    void setRelativePath(std::string path);
    double startTime() const;  // seconds since 1970
    void setStartTime(double seconds);
    bool completed() const;
    void setCompleted(bool completed);
    std::optional<std::string> title() const;
    void setTitle(std::optional<std::string> title);
    std::optional<std::string> error() const;
    void setError(std::optional<std::string> error);
    bool viewed() const;
    void setViewed(bool viewed);
    // startTime() as a time point; made on first use and kept.
    Clock::time_point startDate() const;
    double endTime() const { return startTime() + length(); }
    // [startTime, endTime] in seconds since 1970.
    std::pair<double, double> range() const { return {startTime(), endTime()}; }
    // The movie's asset, made from localPath() on first use and kept.
    VideoAssetPtr avasset() const;
    void setAvasset(VideoAssetPtr asset);

    // "Video: ([id], path: <file name> start:<date> end:<date> duration:<length>)"
    std::string debugDescription() const;

    // Equal when id, start time, asset, local path and completed flag agree
    // (compared in that order, so differing ids never make an asset).
    bool operator==(const VideoClip& other) const;

private:
    VideoClip() = default;
    static VideoClipPtr decode(const nlohmann::json& json);

    mutable std::mutex mutex_;
    std::int64_t id_ = -1;
    ScreenRecordingType type_ = ScreenRecordingType::screen;
    double length_ = 0;
    mutable std::optional<std::filesystem::path> localPath_;
    mutable std::optional<std::filesystem::path> metadataFile_;
    std::optional<std::filesystem::path> absoluteURL_;
    std::string relativePath_;
    double startTime_ = 0;
    bool completed_ = false;
    std::optional<std::string> title_;
    std::optional<std::string> error_;
    bool viewed_ = false;
    mutable std::optional<Clock::time_point> startDate_;
    mutable VideoAssetPtr avasset_;
};

// Equality over shared clips (the same clip, or equal clips).
inline bool sameClip(const VideoClipPtr& a, const VideoClipPtr& b) {
    if (a == b) return true;
    if (!a || !b) return false;
    return *a == *b;
}

// The recordings folder: Application Support + "Pelmarot/data". Does not create it.
// Throws std::runtime_error when there is no Application Support folder.
std::filesystem::path recordingsFolderPath();
// The Application Support folder (XDG data home). Throws std::runtime_error when absent.
std::filesystem::path applicationSupportFolder();

// A date of the log: "yyyy-mm-dd HH:MM:SS +0000" (UTC, whole seconds);
// "no date" for a time no calendar year holds.
std::string dateText(double secondsSince1970);

}  // namespace pm
