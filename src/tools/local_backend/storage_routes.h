#pragma once
// The cloud storage, the share page and a Dropbox stand-in, added to the local
// backend: signed upload addresses for thumbnails, a resumable upload session
// that checks every range and keeps the bytes on disk, the page "/share/<id>"
// that plays the shared video, and the Dropbox HTTP routes under "/dropbox".
// Each has fault modes for tests.
//
// What the storage holds survives a restart: sessions, videos and pictures
// are rows of the backend's database, their bytes files under unique names in
// the storage folder, and the storage host keeps its port (kept in the
// database), so a session's address still answers after a restart. Only the
// owner of a video opens a session for it (the signed address the backend
// handed that owner); a session's address carries a secret; a finished video
// or picture is never replaced.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/local_backend/local_backend.h"

namespace pm::localbackend {

// An upload session that receives no piece for this long is dropped with its
// file; a video keeps at most a few sessions not finished (the newest).
inline constexpr std::chrono::hours kUploadSessionLifetime{7 * 24};
inline constexpr std::int64_t kOpenSessionsPerVideo = 3;
// A thumbnail is a picture: a few MiB at most (a frame of an 8K screen as
// JPEG), a few of them per video.
inline constexpr std::size_t kPictureLimit = std::size_t{8} * 1024 * 1024;
inline constexpr std::int64_t kPicturesPerVideo = 8;
// The Dropbox stand-in: names as long as Dropbox takes, a few sessions at once.
inline constexpr std::size_t kMaxDropboxName = 255;
inline constexpr std::size_t kOpenDropboxSessions = 16;

// Answers a GET with a stored file, read a block at a time as the client
// takes it (a reader costs a block, never the file); ranges as asked unless
// they hold nothing of it or overlap (416).
void sendStoredFile(const httplib::Request& req, httplib::Response& res, const std::filesystem::path& file,
                    const std::string& contentType);

struct StorageFaults {
    int unavailable = 0;        // answer the next pieces with 503
    int dropMidChunk = 0;       // keep half of the next piece's bytes, then close the connection
    int lie308OnLastPiece = 0;  // answer the final piece with 308 without keeping it
    int partialCommit = 0;      // keep only half of a piece and say so with 308 and "Range"
    int insufficientSpace = 0;  // answer a piece with 507
    int finishEarly = 0;        // answer a middle piece with 200 (a storage that ends too soon)
};

struct UploadSession {
    std::string videoId;
    std::filesystem::path file;
    std::uint64_t committed = 0;
    std::optional<std::uint64_t> total;
    bool finalized = false;
};

// Where a piece of a resumable session goes: "bytes A-B/T" (a piece) or
// "bytes */T" (a question for the committed range). Nullopt when malformed
// or when the piece does not lie inside the total.
struct ContentRange {
    bool query = false;
    std::uint64_t first = 0, last = 0, total = 0;
};
std::optional<ContentRange> parseContentRange(const std::string& text);

// One request the storage host received (its bodies are not kept).
struct StorageRequest {
    std::string method, path, contentRange;
    std::uint64_t bodySize = 0;
    int status = 0;
};

class StorageRoutes : public std::enable_shared_from_this<StorageRoutes> {
public:
    // Files go into `folder`; the Dropbox stand-in accepts `dropboxToken`, or
    // when that is empty the backend's setting "dropbox_token" (none by
    // default: it then accepts nobody).
    // The upload sessions live on a storage host of their own (a second
    // loopback server, started here), as the cloud storage is a different host
    // from the backend; it writes the pieces to disk as they arrive.
    static std::shared_ptr<StorageRoutes> install(LocalBackend& backend, std::filesystem::path folder,
                                                  std::string dropboxToken = {});
    ~StorageRoutes();

    // The storage host: "http://127.0.0.1:<port>".
    std::string storageURL() const;
    std::vector<StorageRequest> storageJournal() const;

    void setFaults(const StorageFaults& faults);
    // A slow storage: every piece of an upload session is answered this late
    // (to watch the application while an upload is under way).
    void setPieceDelay(std::chrono::milliseconds delay) { pieceDelayMs_ = static_cast<int>(delay.count()); }
    // The finished uploads by video identifier (the file of each).
    std::optional<std::filesystem::path> uploadedVideo(const std::string& videoId) const;
    std::vector<std::string> thumbnails() const;  // files written under /storage/thumbnails
    std::vector<UploadSession> sessions() const;
    // Files stored in the Dropbox stand-in, by name.
    std::optional<std::filesystem::path> dropboxFile(const std::string& name) const;
    std::string dropboxURL() const { return backend_.baseURL() + "/dropbox"; }
    // The signed address at which one whole object named `name` may be
    // written to the storage host (a reference for measuring uploads).
    std::string objectURL(const std::string& name);

private:
    StorageRoutes(LocalBackend& backend, std::filesystem::path folder, std::string dropboxToken)
        : backend_(backend),
          folder_(std::move(folder)),
          dropboxToken_(std::move(dropboxToken)),
          host_(backend.blockPool(), backend.headLimits()) {}
    void installRoutes();
    void installPictureRoutes();  // storage_picture_routes.cpp
    void installUploadRoutes();   // storage_upload_routes.cpp
    void installMovieRoutes();    // storage_movie_routes.cpp
    void installDropboxRoutes();  // dropbox_routes.cpp
    // Admits a request only at an address the backend signed for
    // `prefix`+what follows "/storage/<prefix>"; refuses it with 403 naming
    // the `noun` otherwise.
    LocalBackend::Admission signedFor(std::string prefix, std::string noun);
    void installStorageHost();
    void createTables();
    // Drops the sessions no piece reached for kUploadSessionLifetime, and
    // those of `videoId` beyond the newest kOpenSessionsPerVideo, with their
    // files. Called with the database's lock held.
    void dropStaleSessions(const std::string& videoId = {});
    bool takeFault(int StorageFaults::*mode);
    void note(const httplib::Request& req, std::uint64_t bodySize, int status);
    std::shared_ptr<std::mutex> sessionLock(const std::string& key);
    std::string uniqueName(const std::string& prefix);
    void putPiece(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
    class PieceUpload;  // storage_upload_routes.cpp
    void getVideo(const httplib::Request& req, httplib::Response& res);

    LocalBackend& backend_;
    std::filesystem::path folder_;
    std::string dropboxToken_;
    mutable std::mutex mutex_;  // faults, the request list, the session locks, Dropbox: never across I/O
    StorageFaults faults_;
    std::atomic<int> pieceDelayMs_{0};
    std::map<std::string, std::weak_ptr<std::mutex>> sessionLocks_;
    struct DropboxSession {
        std::filesystem::path file;
        std::chrono::steady_clock::time_point opened;
    };
    std::map<std::string, DropboxSession> dropboxSessions_;
    std::atomic<int> counter_{0};
    void forgetVideo(const std::string& videoId);
    void putObject(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
    bool dropboxAuthorised(const httplib::Request& req, httplib::Response& res);
    // The Dropbox stand-in's steps (dropbox_routes.cpp).
    void commitDropboxFile(const nlohmann::json& info, const std::filesystem::path& from, httplib::Response& res);
    void startDropboxSession(const LocalBackend::Call& c, httplib::Response& res);
    bool appendDropboxPiece(const nlohmann::json& cursor, const LocalBackend::Call& c, httplib::Response& res);
    void finishDropboxSession(const LocalBackend::Call& c, httplib::Response& res);
    void createDropboxLink(const LocalBackend::Call& c, httplib::Response& res);
    GuardedServer host_;
    std::thread hostThread_;
    int hostPort_ = 0;
    std::vector<StorageRequest> storageJournal_;
};

}  // namespace pm::localbackend
