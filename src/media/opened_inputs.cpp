// Movies kept open between a probe and an export that follows it (see
// indexed_movie.h). Any thread: one mutex guards the list.
#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>

#include "media/indexed_movie.h"

namespace pm::ff {

namespace {
// The recordings of a few minutes of an export over short recordings (five
// minutes of 10 s recordings are 31), each holding its index and a reader.
constexpr size_t kKept = 32;
constexpr auto kKeptFor = std::chrono::seconds(30);

struct Kept {
    std::string path;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type mtime;
    std::chrono::steady_clock::time_point at;
    std::unique_ptr<IndexedMovie> in;
};
std::mutex gKeptMutex;
std::deque<Kept> gKept;

bool stamp(const std::string& path, std::uintmax_t& size, std::filesystem::file_time_type& mtime) {
    std::error_code ec;
    size = std::filesystem::file_size(path, ec);
    if (!ec) mtime = std::filesystem::last_write_time(path, ec);
    return !ec;
}

// Drops what has been kept too long. Under the mutex; the movies are closed
// by the caller, outside it.
void expire(std::deque<Kept>& dropped) {
    const auto now = std::chrono::steady_clock::now();
    while (!gKept.empty() && (now - gKept.front().at > kKeptFor || gKept.size() > kKept)) {
        dropped.push_back(std::move(gKept.front()));
        gKept.pop_front();
    }
}
}  // namespace

void keepOpenedMovie(const std::string& path, std::unique_ptr<IndexedMovie> in) {
    Kept k;
    if (!in || !stamp(path, k.size, k.mtime)) return;
    k.path = path;
    k.at = std::chrono::steady_clock::now();
    k.in = std::move(in);
    std::deque<Kept> dropped;
    std::lock_guard<std::mutex> lock(gKeptMutex);
    for (auto it = gKept.begin(); it != gKept.end(); ++it) {
        if (it->path == path) {
            dropped.push_back(std::move(*it));
            gKept.erase(it);
            break;
        }
    }
    gKept.push_back(std::move(k));
    expire(dropped);
}

std::unique_ptr<IndexedMovie> takeOpenedMovie(const std::string& path) {
    std::deque<Kept> dropped;
    std::unique_ptr<IndexedMovie> found;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type mtime;
    const bool stamped = stamp(path, size, mtime);
    {
        std::lock_guard<std::mutex> lock(gKeptMutex);
        expire(dropped);
        for (auto it = gKept.begin(); it != gKept.end(); ++it) {
            if (it->path != path) continue;
            if (stamped && it->size == size && it->mtime == mtime) found = std::move(it->in);
            dropped.push_back(std::move(*it));
            gKept.erase(it);
            break;
        }
    }
    return found;
}

}  // namespace pm::ff
