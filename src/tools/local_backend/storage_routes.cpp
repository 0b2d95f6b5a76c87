// The storage's own state: its tables, its upload sessions' locks and sweep,
// what it was asked and its faults, what it holds and forgets, and the storage
// host. The routes are in files of their own by family: pictures
// (storage_picture_routes.cpp), uploads (storage_upload_routes.cpp), the
// uploaded movie and its share page (storage_movie_routes.cpp) and the
// Dropbox stand-in (dropbox_routes.cpp).
#include "tools/local_backend/storage_routes.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "tools/local_backend/own_account.h"
#include "tools/local_backend/route_helpers.h"
#include "tools/local_backend/web_guard.h"

namespace pm::localbackend {

using routes::json;
using routes::sendJSON;

namespace {

// Created if missing at every start. A session maps a key to a video, its file and its committed
// byte count, with an optional total and a finalized flag. storage_videos holds finished uploads,
// storage_pictures maps a signed resource to a file, and dropbox_files maps a name to a file and
// an optional unique link.
const char* kStorageSchema = R"SQL(
CREATE TABLE IF NOT EXISTS storage_sessions (key TEXT PRIMARY KEY, video_id TEXT NOT NULL, file TEXT NOT NULL,
  committed INTEGER NOT NULL DEFAULT 0, total INTEGER, finalized INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS storage_videos (video_id TEXT PRIMARY KEY, file TEXT NOT NULL, size INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS storage_pictures (resource TEXT PRIMARY KEY, file TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS dropbox_files (name TEXT PRIMARY KEY, file TEXT NOT NULL, link TEXT UNIQUE);
)SQL";

}  // namespace

// Opens the file once and streams it with pread at the offsets the HTTP server asks for, so ranges
// share one descriptor without using its file position. The descriptor is closed by the provider's
// release callback, or here on each early return.
void sendStoredFile(const httplib::Request& req, httplib::Response& res, const std::filesystem::path& file,
                    const std::string& contentType) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // A file removed meanwhile answers 404; forgetVideo removes files before their rows.
    if (fd < 0) return sendJSON(res, 404, json{{"error", "not found"}});
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return sendJSON(res, 500, json{{"error", "unreadable"}});
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const bool unsatisfiable =
        !req.ranges.empty() && (std::all_of(req.ranges.begin(), req.ranges.end(),
                                            [size](const httplib::Range& r) {
                                                return r.first >= 0 ? static_cast<std::uint64_t>(r.first) >= size
                                                                    : r.second == 0 || size == 0;
                                            }) ||
                                !rangesApart(req.ranges, size));
    if (unsatisfiable) {
        ::close(fd);
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
    }
    // The server answers a "Range" with 206 and only those bytes.
    res.set_header("Accept-Ranges", "bytes");
    // Each call may write less than `length`, at most 64 KiB, and the server calls the provider
    // again for the rest.
    res.set_content_provider(
        static_cast<size_t>(size), contentType,
        [fd](size_t offset, size_t length, httplib::DataSink& sink) {
            char buffer[64 * 1024];
            // pread keeps no shared file position, so calls at different offsets do not disturb
            // each other.
            const auto n = ::pread(fd, buffer, std::min(length, sizeof buffer), static_cast<off_t>(offset));
            // Zero bytes or an error ends the response early, for example when the file has shrunk
            // below the size read at open.
            if (n <= 0) return false;
            return sink.write(buffer, static_cast<size_t>(n));
        },
        [fd](bool) { ::close(fd); });
}

// Creates the folder, which throws if that fails, then the tables and the routes. It subscribes to
// video deletion and starts the storage host last, so the host runs only after tables and routes
// exist. An empty token is read from the "dropbox_token" setting and stays empty when that setting
// is absent.
std::shared_ptr<StorageRoutes> StorageRoutes::install(LocalBackend& backend, std::filesystem::path folder,
                                                      std::string dropboxToken) {
    std::filesystem::create_directories(folder);
    if (dropboxToken.empty()) dropboxToken = backend.setting("dropbox_token").value_or("");
    // Owned by a shared_ptr before any route is installed, because the routes take weak_from_this.
    auto routes =
        std::shared_ptr<StorageRoutes>(new StorageRoutes(backend, std::move(folder), std::move(dropboxToken)));
    routes->createTables();
    routes->installRoutes();
    std::weak_ptr<StorageRoutes> weak = routes;
    // The weak capture keeps the backend's callback from holding the storage alive; once the
    // storage is destroyed, deletions are ignored.
    backend.onVideoDeleted([weak](const std::string& videoId) {
        if (auto s = weak.lock()) s->forgetVideo(videoId);
    });
    routes->installStorageHost();
    return routes;
}

// Stops the host and joins its thread before the members are destroyed, since the thread's lambda
// uses `this`.
StorageRoutes::~StorageRoutes() {
    host_.stop();
    if (hostThread_.joinable()) hostThread_.join();
}

void StorageRoutes::createTables() {
    std::lock_guard lock(backend_.dbMutex());
    // When the backend's database cannot be prepared, no table is created and no session is
    // repaired.
    if (!backend_.prepareDatabase()) return;
    if (!backend_.database().execute(kStorageSchema))
        spdlog::error("[LocalStorage] cannot create the storage tables: {}", backend_.database().lastError());
    // A session's file may hold bytes beyond what was committed (a piece cut
    // short by a stop): only the committed bytes count. A file shorter than
    // its committed count (lost by the file system) resumes from its end.
    store::Statement q(backend_.database(), "SELECT key, file, committed FROM storage_sessions WHERE finalized = 0");
    // Keys are collected first and updated once the query has finished, so no update runs while
    // the SELECT is still stepping.
    std::vector<std::pair<std::string, std::uint64_t>> shorter;
    while (q.step()) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(folder_ / q.text(1), ec);
        // A missing file resets committed to 0. Example: committed 5 MB with a 3 MB file becomes 3
        // MB; a 6 MB file keeps 5 MB, and its extra bytes are ignored.
        if (ec || size < static_cast<std::uint64_t>(q.integer(2))) shorter.emplace_back(q.text(0), ec ? 0 : size);
    }
    for (const auto& [key, size] : shorter)
        store::Statement(backend_.database(), "UPDATE storage_sessions SET committed = ? WHERE key = ?")
            .bind(1, static_cast<std::int64_t>(size))
            .bind(2, key)
            .exec();
    // Sessions of earlier runs date from now on.
    store::Statement touched(backend_.database(),
                             "SELECT 1 FROM pragma_table_info('storage_sessions') WHERE name = 'touched'");
    // Adds the touched column only to a table that lacks it. Existing rows get the current time,
    // so the sweep below does not drop them at once.
    if (!touched.step()) {
        backend_.database().execute("ALTER TABLE storage_sessions ADD COLUMN touched REAL NOT NULL DEFAULT 0");
        store::Statement(backend_.database(), "UPDATE storage_sessions SET touched = ?")
            .bind(1, routes::nowSeconds())
            .exec();
    }
    // With no video id given, only the age sweep runs and the per-video cap is skipped.
    dropStaleSessions();
}

// Removes unfinalized sessions together with their files: any session untouched for longer than
// kUploadSessionLifetime, and, when a video id is given, all but that video's newest
// kOpenSessionsPerVideo sessions. It takes no lock itself; createTables calls it under the
// database lock.
void StorageRoutes::dropStaleSessions(const std::string& videoId) {
    store::Database& db = backend_.database();
    std::vector<std::pair<std::string, std::string>> stale;  // key, file
    {
        store::Statement q(db, "SELECT key, file FROM storage_sessions WHERE finalized = 0 AND touched < ?");
        // The cutoff is now minus the lifetime in seconds; touched holds seconds since the epoch,
        // as nowSeconds gives them.
        q.bind(1, routes::nowSeconds() - std::chrono::duration<double>(kUploadSessionLifetime).count());
        while (q.step()) stale.emplace_back(q.text(0), q.text(1));
    }
    if (!videoId.empty()) {
        store::Statement q(db,
                           "SELECT key, file FROM storage_sessions WHERE video_id = ? AND finalized = 0"
                           " ORDER BY rowid DESC LIMIT -1 OFFSET ?");
        q.bind(1, videoId).bind(2, kOpenSessionsPerVideo);
        while (q.step()) stale.emplace_back(q.text(0), q.text(1));
    }
    // A key found by both queries is deleted twice; the second delete changes nothing, and its
    // file removal fails quietly into `ec`.
    for (const auto& [key, file] : stale) {
        // A piece written in place meanwhile finds its session gone when it commits.
        if (!store::Statement(db, "DELETE FROM storage_sessions WHERE key = ?").bind(1, key).exec()) continue;
        std::error_code ec;
        std::filesystem::remove(folder_ / file, ec);
    }
}

// Files are named by a random token after the prefix, never by the video id or the resource.
std::string StorageRoutes::uniqueName(const std::string& prefix) { return prefix + backend_.newToken(16); }

// Hands out one mutex per key: callers with the same key get the same mutex as long as any of them
// still holds it. The map keeps weak pointers, and each call sweeps out expired entries, so keys
// of finished sessions do not pile up; the sweep takes time linear in the number of keys.
std::shared_ptr<std::mutex> StorageRoutes::sessionLock(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto& weak = sessionLocks_[key];
    auto strong = weak.lock();
    if (!strong) {
        strong = std::make_shared<std::mutex>();
        weak = strong;
    }
    for (auto it = sessionLocks_.begin(); it != sessionLocks_.end();)
        it = it->second.expired() ? sessionLocks_.erase(it) : std::next(it);
    return strong;
}

// hostPort_ stays 0 when the host could not bind, and the address then names port 0.
std::string StorageRoutes::storageURL() const { return "http://127.0.0.1:" + std::to_string(hostPort_); }

std::vector<StorageRequest> StorageRoutes::storageJournal() const {
    std::lock_guard lock(mutex_);
    return storageJournal_;
}

// Keeps at most 10000 entries: on reaching that, the oldest 5000 are dropped at once, so trimming
// happens once every 5000 requests rather than on each one.
void StorageRoutes::note(const httplib::Request& req, std::uint64_t bodySize, int status) {
    std::lock_guard lock(mutex_);
    // A short list of what the storage host was asked (no bodies).
    if (storageJournal_.size() >= 10000) storageJournal_.erase(storageJournal_.begin(), storageJournal_.begin() + 5000);
    storageJournal_.push_back({req.method, req.path, req.get_header_value("Content-Range"), bodySize, status});
}

void StorageRoutes::setFaults(const StorageFaults& faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
}

// Takes one from the fault counter chosen by the member pointer, and returns false once it is zero
// or below. Example: a count of 3 makes the next three calls true.
bool StorageRoutes::takeFault(int StorageFaults::*mode) {
    std::lock_guard lock(mutex_);
    if (faults_.*mode <= 0) return false;
    --(faults_.*mode);
    return true;
}

// The path of a finished upload; none while the video has only sessions.
std::optional<std::filesystem::path> StorageRoutes::uploadedVideo(const std::string& videoId) const {
    std::lock_guard lock(backend_.dbMutex());
    store::Statement q(backend_.database(), "SELECT file FROM storage_videos WHERE video_id = ?");
    q.bind(1, videoId);
    if (!q.step()) return std::nullopt;
    return folder_ / q.text(0);
}

std::vector<std::string> StorageRoutes::thumbnails() const {
    std::lock_guard lock(backend_.dbMutex());
    std::vector<std::string> list;
    store::Statement q(backend_.database(), "SELECT file FROM storage_pictures ORDER BY rowid");
    while (q.step()) list.push_back((folder_ / q.text(0)).string());
    return list;
}

std::vector<UploadSession> StorageRoutes::sessions() const {
    std::lock_guard lock(backend_.dbMutex());
    std::vector<UploadSession> list;
    store::Statement q(backend_.database(),
                       "SELECT video_id, file, committed, total, finalized FROM storage_sessions ORDER BY rowid");
    // total is NULL until it is known, and becomes nullopt here.
    while (q.step()) {
        UploadSession s{q.text(0), folder_ / q.text(1), static_cast<std::uint64_t>(q.integer(2)), std::nullopt,
                        q.integer(4) != 0};
        if (!q.isNull(3)) s.total = static_cast<std::uint64_t>(q.integer(3));
        list.push_back(s);
    }
    return list;
}

std::optional<std::filesystem::path> StorageRoutes::dropboxFile(const std::string& name) const {
    std::lock_guard lock(backend_.dbMutex());
    store::Statement q(backend_.database(), "SELECT file FROM dropbox_files WHERE name = ?");
    q.bind(1, name);
    if (!q.step()) return std::nullopt;
    return folder_ / q.text(0);
}

// Only a signed address may send a body at all.
LocalBackend::Admission StorageRoutes::signedFor(std::string prefix, std::string noun) {
    std::weak_ptr<StorageRoutes> weak = weak_from_this();
    return [weak, prefix = std::move(prefix), noun = std::move(noun)](const httplib::Request& req,
                                                                      httplib::Response& res) {
        auto s = weak.lock();
        if (!s) return false;
        // Rebuilds the resource from the path after "/storage/" and checks the "signature" query
        // parameter against it. Example: prefix "thumbnails/" and path "/storage/thumbnails/v/k/a"
        // give "thumbnails/v/k/a". On refusal it writes the 403 itself and returns false.
        const std::string resource = prefix + req.path.substr(std::string("/storage/").size() + prefix.size());
        if (s->backend_.verifySignature(resource, req.get_param_value("signature"))) return true;
        sendJSON(res, 403, json{{"error", "this address is not signed for this " + noun}});
        return false;
    };
}

void StorageRoutes::installRoutes() {
    installPictureRoutes();  // storage_picture_routes.cpp
    installUploadRoutes();   // storage_upload_routes.cpp
    installMovieRoutes();    // storage_movie_routes.cpp
    installDropboxRoutes();  // dropbox_routes.cpp
}

// Gathers every file the storage holds for the video: the finished upload, its sessions, and the
// pictures under "thumbnails/<id>/". It then removes the files, then the rows, all under the
// database lock.
void StorageRoutes::forgetVideo(const std::string& videoId) {
    std::vector<std::string> files;
    {
        std::lock_guard lock(backend_.dbMutex());
        store::Database& db = backend_.database();
        const std::string pictures = "thumbnails/" + videoId + "/";
        store::Statement v(db, "SELECT file FROM storage_videos WHERE video_id = ?");
        v.bind(1, videoId);
        while (v.step()) files.push_back(v.text(0));
        store::Statement q(db, "SELECT file FROM storage_sessions WHERE video_id = ?");
        q.bind(1, videoId);
        while (q.step()) files.push_back(q.text(0));
        store::Statement p(db, "SELECT file FROM storage_pictures WHERE substr(resource, 1, ?) = ?");
        p.bind(1, static_cast<std::int64_t>(pictures.size())).bind(2, pictures);
        while (p.step()) files.push_back(p.text(0));
        // The files first: on a full disk they make the room the database
        // needs to forget them. A read under way keeps its open file until
        // it ends; no new one starts.
        for (const auto& file : files) {
            std::error_code ec;
            std::filesystem::remove(folder_ / file, ec);
        }
        store::Statement(db, "DELETE FROM storage_videos WHERE video_id = ?").bind(1, videoId).exec();
        store::Statement(db, "DELETE FROM storage_sessions WHERE video_id = ?").bind(1, videoId).exec();
        store::Statement(db, "DELETE FROM storage_pictures WHERE substr(resource, 1, ?) = ?")
            .bind(1, static_cast<std::int64_t>(pictures.size()))
            .bind(2, pictures)
            .exec();
    }
}

// Sets up the separate storage HTTP server with the backend's connection admission and browser
// guard. It adds handlers for session pieces, whole objects and movie reads, then binds the server
// and starts it on its own thread.
void StorageRoutes::installStorageHost() {
    std::weak_ptr<StorageRoutes> weak = weak_from_this();
    // The user's alone, as the backend is (own_account.h, web_guard.h).
    host_.admitConnections = fromOwnAccount;
    // The port is read through a lambda because it is known only after the bind below.
    guardForBrowsers(host_, [this] { return hostPort_; });
    host_.set_tcp_nodelay(true);
    host_.set_keep_alive_max_count(100000);
    // A connection serves up to 100000 requests and closes after 5 s idle; a read that stalls for
    // 5 s ends the request.
    host_.set_keep_alive_timeout(5);
    host_.set_read_timeout(5, 0);
    // Any exception a handler throws becomes a 500 JSON reply that carries no details.
    host_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        sendJSON(res, 500, json{{"error", "internal error"}});
    });

    // A piece of a resumable session, or the question which bytes it holds.
    host_.Put(R"(/session/([^/]+))",
              [weak](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                  if (auto s = weak.lock()) s->putPiece(req, res, reader);
              });

    // A whole object in one PUT, at an address the backend signed.
    host_.Put(R"(/objects/([^/]+))",
              [weak](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                  if (auto s = weak.lock()) s->putObject(req, res, reader);
              });

    // The stored movie.
    host_.Get(R"(/videos/([^/]+))", [weak](const httplib::Request& req, httplib::Response& res) {
        if (auto s = weak.lock()) s->getVideo(req, res);
    });

    // The host keeps its port from run to run, so that the address of an
    // open session still answers after a restart.
    std::string error;
    // A saved port is tried first. A setting that is not a number makes stoi throw, and a fresh
    // port is chosen instead.
    const auto saved = backend_.setting("storage_port");
    if (saved) {
        try {
            hostPort_ = bindLoopbackExclusively(host_, std::stoi(*saved), &error);
        } catch (const std::exception&) {
            hostPort_ = 0;
        }
        if (hostPort_ <= 0)
            spdlog::warn("[LocalStorage] the storage's earlier port is not free ({}); open uploads cannot resume",
                         error);
    }
    // Port 0 lets the system choose a port. A result of zero or less means the bind failed, and
    // `error` says why.
    if (hostPort_ <= 0) hostPort_ = bindLoopbackExclusively(host_, 0, &error);
    if (hostPort_ > 0) {
        // Saved only after a successful bind, so the next run tries this same port.
        backend_.setSetting("storage_port", std::to_string(hostPort_));
        // The application's upload pieces take the storage's own channel too.
        if (std::string why; backend_.ownChannelWanted() && !host_.openOwnChannel(hostPort_, &why))
            spdlog::info("[LocalStorage] no channel of the user's own beside the port: {}", why);
        // listen_after_bind blocks on its own thread. The loop waits up to about 5 s (5000 × 1 ms)
        // for it to start running, then carries on regardless.
        hostThread_ = std::thread([this] { host_.listen_after_bind(); });
        for (int i = 0; i < 5000 && !host_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
        spdlog::error("[LocalStorage] the storage host cannot listen: {}", error);
    }
}

}  // namespace pm::localbackend
