#include "model/video_clip.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "media/fragmented_movie.h"
#include "media/media_asset.h"
#include "media/mp4_boxes.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/json_limits.h"
#include "support/unwrap.h"

namespace pm {

namespace {

// How long the media library's reader may take to open a movie the box
// readers could not measure (the listing waits for it).
constexpr double kMediaReaderSeconds = 3;

std::mutex& probeMutex() {
    static std::mutex m;
    return m;
}
MovieDurationProbe& installedProbe() {
    static MovieDurationProbe probe;
    return probe;
}

// The first bytes of a box's payload (up to `n`), read from the file.
std::vector<unsigned char> payloadHead(const mp4::ByteSource& file, const mp4::Box& box, std::size_t n) {
    std::vector<unsigned char> head(static_cast<std::size_t>(std::min<std::uint64_t>(box.payloadSize(), n)));
    if (!file.read(box.start, head.data(), head.size())) head.clear();
    return head;
}

// Whether the sidecar writer puts the text down as it is: UTF-8 (the writer
// would put U+FFFD for a byte that is not, and the path would name another
// file) without a NUL (which ends a file name early).
bool storableText(const std::string& text) {
    if (text.find('\0') != std::string::npos) return false;
    try {
        (void)nlohmann::json(text).dump();  // strict: throws on text that is not UTF-8
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

// "file:///a%20b/c.mp4" → "/a b/c.mp4"; a plain path stays as it is. None
// when the decoded path could not be written back as it is.
std::optional<std::filesystem::path> pathFromURLText(const std::string& text) {
    std::string s = text;
    const std::string scheme = "file://";
    if (s.rfind(scheme, 0) == 0) {
        s = s.substr(scheme.size());
        // "file://localhost/..." names the local host.
        if (s.rfind("localhost/", 0) == 0) s = s.substr(9);
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
                out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
                i += 2;
            } else {
                out.push_back(s[i]);
            }
        }
        s = out;
    } else if (s.find("://") != std::string::npos) {
        return std::nullopt;  // not a file URL
    }
    if (s.empty() || s.front() != '/' || !storableText(s)) return std::nullopt;
    return std::filesystem::path(s);
}

bool isNumber(const nlohmann::json& v) { return v.is_number(); }

// The text with every number too large for a double written as the largest
// double of its sign (the parser refuses the whole text for one such number).
// Numbers are found outside strings only.
std::string withHugeNumbersClamped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    bool inString = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (inString) {
            out.push_back(c);
            if (c == '\\' && i + 1 < text.size()) {
                out.push_back(text[i + 1]);
                i += 2;
                continue;
            }
            if (c == '"') inString = false;
            ++i;
            continue;
        }
        if (c == '"') {
            inString = true;
            out.push_back(c);
            ++i;
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t end = i + 1;
            while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.' ||
                                         text[end] == 'e' || text[end] == 'E' || text[end] == '+' || text[end] == '-'))
                ++end;
            const std::string number = text.substr(i, end - i);
            const double v = std::strtod(number.c_str(), nullptr);
            if (std::isinf(v)) {
                out += v > 0 ? "1.7976931348623157e308" : "-1.7976931348623157e308";
            } else {
                out += number;
            }
            i = end;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

}  // namespace

// The duration in an MPEG-4 file's movie header (or, for a fragmented file,
// its fragment duration). None when the file has no movie header yet.
std::optional<double> mp4Duration(const std::filesystem::path& path) {
    const mp4::FileBytes file(path);
    if (!file.ok()) return std::nullopt;
    const auto moov = mp4::BoxWalker(file).find("moov");
    if (!moov) return std::nullopt;
    const auto mvhd = mp4::BoxWalker(file, *moov).find("mvhd");
    if (!mvhd) return std::nullopt;
    // Version and flags, two dates, the time scale and the duration.
    const auto header = payloadHead(file, *mvhd, 32);
    mp4::Fields r(header.data(), 0, header.size());
    const auto version = r.u(1);
    r.skip(3);
    std::uint64_t timescale = 0, duration = 0;
    if (version == 1) {
        r.skip(16);
        timescale = r.u(4);
        duration = r.u(8);
    } else {
        r.skip(8);
        timescale = r.u(4);
        duration = r.u(4);
    }
    if (!r.ok() || timescale == 0) return std::nullopt;
    if (duration == 0 || duration == 0xffffffffu || duration == ~std::uint64_t{0}) {
        const auto mvex = mp4::BoxWalker(file, *moov).find("mvex");
        const auto mehd = mvex ? mp4::BoxWalker(file, *mvex).find("mehd") : std::nullopt;
        if (mehd) {
            const auto fragments = payloadHead(file, *mehd, 12);
            mp4::Fields f(fragments.data(), 0, fragments.size());
            const auto v = f.u(1);
            f.skip(3);
            duration = f.u(v == 1 ? 8 : 4);
            if (!f.ok()) return std::nullopt;
        } else if (duration != 0) {
            return std::nullopt;
        }
    }
    return static_cast<double>(duration) / static_cast<double>(timescale);
}

std::string dateText(double secondsSince1970) {
    // Years beyond an int's reach have no calendar date (and no time_t).
    if (!(std::fabs(secondsSince1970) < 6.7e16)) return "no date";
    std::time_t t = static_cast<std::time_t>(std::floor(secondsSince1970));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return buf;
}

std::optional<ScreenRecordingType> screenRecordingTypeFromRaw(std::int64_t raw) {
    switch (raw) {
        case 0: return ScreenRecordingType::screen;
        case 1: return ScreenRecordingType::screenAndCamera;
        case 2: return ScreenRecordingType::reserved;
        default: return std::nullopt;
    }
}

const char* screenRecordingTypeName(ScreenRecordingType type) {
    switch (type) {
        case ScreenRecordingType::screen: return "screen";
        case ScreenRecordingType::screenAndCamera: return "screenAndCamera";
        case ScreenRecordingType::reserved: return "reserved";
    }
    return "screen";
}

void setMovieDurationProbe(MovieDurationProbe probe) {
    std::lock_guard lock(probeMutex());
    installedProbe() = std::move(probe);
}

std::optional<double> probeMovieDuration(const std::filesystem::path& movie) {
    MovieDurationProbe probe;
    {
        std::lock_guard lock(probeMutex());
        probe = installedProbe();
    }
    std::optional<double> d;
    if (probe) {
        d = probe(movie);
    } else {
        // Only regular files are read: a FIFO named like a movie would block
        // the reader until something writes into it.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(movie, ec)) return std::nullopt;
        // The box readers first, which read only the movie's headers and
        // take milliseconds whatever the headers claim: a fragmented movie
        // (the recorder's, finished or still being written) by its
        // fragments, its longest track as the media library would tell it;
        // another by its movie header. The media library's reader, whose
        // open is limited in time and memory, only for a movie neither reads.
        if (auto fragmented = measureFragmentedMovie(movie); fragmented && fragmented->longest > 0)
            d = fragmented->longest;
        if (!d) {
            if (auto header = mp4Duration(movie); header && *header > 0) d = header;
        }
        if (!d) {
            if (auto info = probeMediaAsset(movie, nullptr, kMediaReaderSeconds); info && info->durationSeconds > 0)
                d = info->durationSeconds;
        }
    }
    if (d && !std::isfinite(*d)) return std::nullopt;
    return d;
}

double VideoAsset::durationSeconds() const {
    auto d = probeMovieDuration(path_);
    return d && *d > 0 ? *d : 0.0;
}

std::filesystem::path applicationSupportFolder() {
    auto dir = folders::applicationSupportDirectory();
    if (!dir) throw std::runtime_error("No Application Support folder (set XDG_DATA_HOME or HOME)");
    return *dir;
}

std::filesystem::path recordingsFolderPath() { return applicationSupportFolder() / kRecordingsFolderMarker; }

// ---- creation ----

VideoClip::VideoClip(std::int64_t id, const std::filesystem::path& url, ScreenRecordingType type,
                     std::optional<double> nowSeconds)
    : id_(id), type_(type) {
    auto rel = relativePath(url);
    if (!rel) {
        // A programming error: the recording manager names movies in the
        // recordings folder only. Uncaught, it stops the program.
        throw PlatformException(
            kInvalidArgumentException,
            requiredValueReason(__FILE__, __LINE__,
                                "movie path without " + std::string(kRecordingsFolderMarker) + ": " + url.string()));
    }
    relativePath_ = *rel;
    absoluteURL_ = url;
    startTime_ = nowSeconds ? *nowSeconds : std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

VideoClipPtr VideoClip::make(std::int64_t id, const std::filesystem::path& url, ScreenRecordingType type,
                             std::optional<double> nowSeconds) {
    return std::make_shared<VideoClip>(id, url, type, nowSeconds);
}

std::optional<std::string> VideoClip::relativePath(const std::filesystem::path& url) {
    const std::string p = url.string();
    const auto at = p.find(kRecordingsFolderMarker);
    if (at == std::string::npos) return std::nullopt;
    return p.substr(at);
}

VideoClipPtr VideoClip::fromJSON(const nlohmann::json& json) {
    try {
        return decode(json);
    } catch (const std::exception&) {
        return nullptr;
    }
}

VideoClipPtr VideoClip::decode(const nlohmann::json& json) {
    if (!json.is_object()) return nullptr;
    std::shared_ptr<VideoClip> clip(new VideoClip());

    auto it = json.find("id");
    clip->id_ = (it != json.end() && it->is_number_integer()) ? it->get<std::int64_t>() : -1;

    it = json.find(kLocalPathKey);
    if (it != json.end() && it->is_string()) clip->absoluteURL_ = pathFromURLText(it->get<std::string>());

    std::optional<std::string> rel;
    it = json.find("relative_path");
    if (it != json.end() && it->is_string()) {
        rel = it->get<std::string>();
    } else if (clip->absoluteURL_) {
        rel = relativePath(*clip->absoluteURL_);
    }
    if (!rel) return nullptr;
    // The relative path must name a file below the recordings folder.
    {
        const std::filesystem::path relPath(*rel);
        if (rel->rfind(kRecordingsFolderMarker, 0) != 0 || relPath.is_absolute()) return nullptr;
        for (const auto& part : relPath)
            if (part == "..") return nullptr;
        auto support = folders::applicationSupportDirectory();
        if (support && !isInsideFolder(*support / kRecordingsFolderMarker, *support / relPath)) return nullptr;
    }
    clip->relativePath_ = *rel;

    it = json.find("length");
    if (it == json.end() || !isNumber(*it)) return nullptr;
    const double length = it->get<double>();
    auto st = json.find("start_time");
    if (st == json.end() || !isNumber(*st)) return nullptr;
    if (!(std::fabs(st->get<double>()) <= kMaxSidecarStartTime)) return nullptr;
    if (length > 0.01 && length <= kMaxSidecarLength) {
        clip->length_ = length;
    } else {
        const double probed = clip->avasset()->durationSeconds();
        clip->length_ = probed <= kMaxSidecarLength ? probed : 0;  // a damaged movie header is not believed either
    }
    clip->startTime_ = st->get<double>();

    it = json.find("completed");
    clip->completed_ = (it != json.end() && it->is_boolean()) ? it->get<bool>() : true;

    it = json.find("type");
    clip->type_ = ScreenRecordingType::screen;
    if (it != json.end() && it->is_number_integer())
        clip->type_ = screenRecordingTypeFromRaw(it->get<std::int64_t>()).value_or(ScreenRecordingType::screen);

    it = json.find("title");
    if (it != json.end() && it->is_string()) clip->title_ = it->get<std::string>();

    it = json.find("viewed");
    clip->viewed_ = (it != json.end() && it->is_boolean()) ? it->get<bool>() : false;
    return clip;
}

nlohmann::json VideoClip::toJSON() const {
    std::lock_guard lock(mutex_);
    nlohmann::json j = nlohmann::json::object();
    j["id"] = id_;
    j["length"] = std::isfinite(length_) ? length_ : 0.0;
    j["relative_path"] = relativePath_;
    j["start_time"] = startTime_;
    j["completed"] = completed_;
    j["type"] = static_cast<int>(type_);
    if (error_) j["error"] = *error_;
    if (title_) j["title"] = *title_;
    j["viewed"] = viewed_;
    return j;
}

std::string VideoClip::sidecarText() const {
    const std::string compact = toJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // A slash appears in the output only inside strings: escape each one.
    std::string out;
    out.reserve(compact.size() + 16);
    for (char c : compact) {
        if (c == '/') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

VideoClipPtr VideoClip::fromSidecarText(const std::string& bytes) {
    if (bytes.size() > kMaxSidecarBytes || !jsonNestsWithin(bytes, kMaxSidecarDepth)) return nullptr;
    auto json = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) json = nlohmann::json::parse(withHugeNumbersClamped(bytes), nullptr, false);
    if (json.is_discarded()) return nullptr;
    return fromJSON(json);
}

// ---- members ----

double VideoClip::length() const {
    std::lock_guard lock(mutex_);
    return length_;
}
void VideoClip::setLength(double seconds) {
    std::lock_guard lock(mutex_);
    length_ = seconds;
}

std::filesystem::path VideoClip::localPath() const {
    std::lock_guard lock(mutex_);
    if (!localPath_) localPath_ = applicationSupportFolder() / relativePath_;
    return *localPath_;
}

std::filesystem::path VideoClip::metadataFile() const {
    const auto local = localPath();
    std::lock_guard lock(mutex_);
    if (!metadataFile_) {
        auto p = local;
        p.replace_extension("json");
        metadataFile_ = p;
    }
    return *metadataFile_;
}

std::optional<std::filesystem::path> VideoClip::absoluteURL() const {
    std::lock_guard lock(mutex_);
    return absoluteURL_;
}
void VideoClip::setAbsoluteURL(std::optional<std::filesystem::path> url) {
    std::lock_guard lock(mutex_);
    absoluteURL_ = std::move(url);
}

std::string VideoClip::relativePath() const {
    std::lock_guard lock(mutex_);
    return relativePath_;
}
void VideoClip::setRelativePath(std::string path) {
    std::lock_guard lock(mutex_);
    relativePath_ = std::move(path);
}

double VideoClip::startTime() const {
    std::lock_guard lock(mutex_);
    return startTime_;
}
void VideoClip::setStartTime(double seconds) {
    std::lock_guard lock(mutex_);
    startTime_ = seconds;
}

bool VideoClip::completed() const {
    std::lock_guard lock(mutex_);
    return completed_;
}
void VideoClip::setCompleted(bool completed) {
    std::lock_guard lock(mutex_);
    completed_ = completed;
}

std::optional<std::string> VideoClip::title() const {
    std::lock_guard lock(mutex_);
    return title_;
}
void VideoClip::setTitle(std::optional<std::string> title) {
    std::lock_guard lock(mutex_);
    title_ = std::move(title);
}

std::optional<std::string> VideoClip::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}
void VideoClip::setError(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

bool VideoClip::viewed() const {
    std::lock_guard lock(mutex_);
    return viewed_;
}
void VideoClip::setViewed(bool viewed) {
    std::lock_guard lock(mutex_);
    viewed_ = viewed;
}

VideoClip::Clock::time_point VideoClip::startDate() const {
    std::lock_guard lock(mutex_);
    if (!startDate_) {
        // Within what the clock's nanoseconds hold (a start time set by hand may not be).
        const double seconds =
            std::isfinite(startTime_) ? std::clamp(startTime_, -kMaxSidecarStartTime, kMaxSidecarStartTime) : 0.0;
        startDate_ =
            Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    }
    return *startDate_;
}

VideoAssetPtr VideoClip::avasset() const {
    const auto local = localPath();
    std::lock_guard lock(mutex_);
    if (!avasset_) avasset_ = std::make_shared<VideoAsset>(local);
    return avasset_;
}
void VideoClip::setAvasset(VideoAssetPtr asset) {
    std::lock_guard lock(mutex_);
    avasset_ = std::move(asset);
}

std::string VideoClip::debugDescription() const {
    std::ostringstream s;
    const double start = std::chrono::duration<double>(startDate().time_since_epoch()).count();
    s << "Video: ([" << id() << "], path: " << localPath().filename().string() << " start:" << dateText(start)
      << " end:" << dateText(endTime()) << " duration:" << length() << ")";
    return s.str();
}

bool VideoClip::operator==(const VideoClip& other) const {
    if (this == &other) return true;
    if (id() != other.id()) return false;
    if (startTime() != other.startTime()) return false;
    if (!(*avasset() == *other.avasset())) return false;
    if (localPath() != other.localPath()) return false;
    return completed() == other.completed();
}

}  // namespace pm
