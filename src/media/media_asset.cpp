#include "media/media_asset.h"

#include "media/ffmpeg_util.h"
#include "media/indexed_movie.h"

#include <deque>
#include <map>
#include <mutex>
#include <tuple>

namespace pm {

namespace {
// Answers for finished movies are kept, keyed by path, size and change time.
struct CacheKey {
    std::string path;
    std::uintmax_t size;
    std::filesystem::file_time_type mtime;
    bool operator<(const CacheKey& o) const { return std::tie(path, size, mtime) < std::tie(o.path, o.size, o.mtime); }
};
// Enough for the recordings of a long export made of short ones (two hours
// of 10 s recordings are 721), each answer a few hundred bytes; the oldest
// goes first.
constexpr size_t kCached = 4096;
std::mutex gCacheMutex;
std::map<CacheKey, MediaAssetInfo> gCache;
std::deque<CacheKey> gCacheOrder;  // oldest first
}  // namespace

std::optional<MediaAssetInfo> probeMediaAsset(const std::filesystem::path& path, std::string* error, double seconds) {
    std::error_code ec;
    // Only regular files are movies: opening a FIFO or a device would wait
    // for a writer that may never come.
    if (!std::filesystem::is_regular_file(path, ec)) {
        if (error) *error = ec ? ec.message() : "not a regular file";
        return std::nullopt;
    }
    CacheKey key{path.string(), std::filesystem::file_size(path, ec), {}};
    if (!ec) key.mtime = std::filesystem::last_write_time(path, ec);
    const bool cacheable = !ec;
    if (cacheable) {
        std::lock_guard<std::mutex> lock(gCacheMutex);
        auto it = gCache.find(key);
        if (it != gCache.end()) return it->second;
    }
    int err = 0;
    // Opened for its index alone (what an export of it needs too, and takes).
    std::unique_ptr<ff::IndexedMovie> movie = ff::IndexedMovie::open(path.string(), &err, seconds);
    if (!movie) {
        if (error) *error = ff::errorText(err);
        return std::nullopt;
    }
    const AVFormatContext* in = movie->movie();
    MediaAssetInfo info;
    info.path = path;
    double longest = 0;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVStream* s = in->streams[i];
        const AVCodecParameters* p = s->codecpar;
        MediaTrackInfo t;
        const AVCodecDescriptor* d = avcodec_descriptor_get(p->codec_id);
        t.codecName = d ? d->name : "";
        if (s->duration != AV_NOPTS_VALUE && s->duration > 0) t.durationSeconds = s->duration * av_q2d(s->time_base);
        if (p->codec_type == AVMEDIA_TYPE_VIDEO && !info.video) {
            t.width = p->width;
            t.height = p->height;
            AVRational r = s->avg_frame_rate.num > 0 ? s->avg_frame_rate : s->r_frame_rate;
            t.nominalFrameRate = r.num > 0 && r.den > 0 ? av_q2d(r) : 0;
            info.video = t;
        } else if (p->codec_type == AVMEDIA_TYPE_AUDIO && !info.audio) {
            t.sampleRate = p->sample_rate;
            t.channels = p->ch_layout.nb_channels;
            info.audio = t;
        } else {
            continue;
        }
        longest = std::max(longest, t.durationSeconds);
    }
    if (longest <= 0 && in->duration != AV_NOPTS_VALUE && in->duration > 0)
        longest = static_cast<double>(in->duration) / AV_TIME_BASE;
    info.durationSeconds = longest;
    if (cacheable) {
        std::lock_guard<std::mutex> lock(gCacheMutex);
        if (gCache.emplace(key, info).second) gCacheOrder.push_back(key);
        while (gCache.size() > kCached && !gCacheOrder.empty()) {
            gCache.erase(gCacheOrder.front());
            gCacheOrder.pop_front();
        }
    }
    ff::keepOpenedMovie(path.string(), std::move(movie));
    return info;
}

}  // namespace pm
