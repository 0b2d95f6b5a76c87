#include "tools/backend/storage_routes.h"

#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <regex>

namespace pm::localbackend {

namespace {
using json = nlohmann::json;

void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// Declares 1024 bytes of content, but the provider stops at once. The client therefore never
// receives a complete response, which imitates a dropped connection.
void dropConnection(httplib::Response& res) {
    res.status = 200;
    res.set_content_provider(1024, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
}

// "bytes A-B/T" or "bytes */T".
struct ContentRange {
    bool query = false;
    std::uint64_t first = 0, last = 0, total = 0;
};
std::optional<ContentRange> parseContentRange(const std::string& text) {
    static const std::regex piece(R"(bytes (\d+)-(\d+)/(\d+))");
    static const std::regex query(R"(bytes \*/(\d+))");
    std::smatch m;
    if (std::regex_match(text, m, piece)) {
        ContentRange r{false, std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3])};
        if (r.last < r.first || r.last >= r.total) return std::nullopt;
        return r;
    }
    if (std::regex_match(text, m, query)) return ContentRange{true, 0, 0, std::stoull(m[1])};
    return std::nullopt;
}

// Reports the committed bytes as an inclusive span. For example, 500 committed gives
// "bytes=0-499". With nothing committed, no header is sent.
void setRange(httplib::Response& res, std::uint64_t committed) {
    if (committed > 0) res.set_header("Range", "bytes=0-" + std::to_string(committed - 1));
}

// Every character outside letters, digits, '.', '-' and '_' becomes '_'. For example, "a/b c"
// becomes "a_b_c", and an empty text becomes "_".
std::string safeName(const std::string& text) {
    std::string out;
    for (char c : text) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') ? c : '_';
    return out.empty() ? "_" : out;
}

// Used for the text placed into the share page's HTML.
std::string htmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}
}  // namespace

// Construction goes through a shared_ptr because the routes take weak_from_this, which needs
// shared ownership to exist first. create_directories throws when the folder cannot be made.
std::shared_ptr<StorageRoutes> StorageRoutes::install(LocalBackend& backend, std::filesystem::path folder,
                                                      std::string dropboxToken) {
    std::filesystem::create_directories(folder);
    auto routes = std::shared_ptr<StorageRoutes>(new StorageRoutes(backend, std::move(folder), std::move(dropboxToken)));
    routes->installRoutes();
    routes->installStorageHost();
    return routes;
}

// The host is stopped before the join, so that listen_after_bind returns and the join can finish.
StorageRoutes::~StorageRoutes() {
    host_.stop();
    if (hostThread_.joinable()) hostThread_.join();
}

std::string StorageRoutes::storageURL() const { return "http://127.0.0.1:" + std::to_string(hostPort_); }

std::vector<StorageRequest> StorageRoutes::storageJournal() const {
    std::lock_guard lock(mutex_);
    return storageJournal_;
}

// The caller holds mutex_, as every shown caller does.
void StorageRoutes::note(const httplib::Request& req, std::uint64_t bodySize, int status) {
    storageJournal_.push_back({req.method, req.path, req.get_header_value("Content-Range"), bodySize, status});
}

void StorageRoutes::setFaults(const StorageFaults& faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
}

// The member pointer picks which counter to use. For example, with unavailable at 2, the first two
// calls return true and the third returns false. The caller holds mutex_.
bool StorageRoutes::takeFault(int StorageFaults::*mode) {
    if (faults_.*mode <= 0) return false;
    --(faults_.*mode);
    return true;
}

std::optional<std::filesystem::path> StorageRoutes::uploadedVideo(const std::string& videoId) const {
    std::lock_guard lock(mutex_);
    auto it = videos_.find(videoId);
    if (it == videos_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> StorageRoutes::thumbnails() const {
    std::lock_guard lock(mutex_);
    return thumbnails_;
}

std::vector<UploadSession> StorageRoutes::sessions() const {
    std::lock_guard lock(mutex_);
    std::vector<UploadSession> list;
    for (const auto& [k, v] : sessions_) list.push_back(v);
    return list;
}

std::optional<std::filesystem::path> StorageRoutes::dropboxFile(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = dropboxFiles_.find(name);
    if (it == dropboxFiles_.end()) return std::nullopt;
    return it->second;
}

void StorageRoutes::installRoutes() {
    using Call = LocalBackend::Call;
    // The backend keeps these handlers, so they hold a weak pointer rather than keeping this
    // object alive. Once it is gone they leave the response untouched.
    std::weak_ptr<StorageRoutes> weak = weak_from_this();
    auto self = [weak] { return weak.lock(); };

    // --- Thumbnails: a PUT of one picture to its signed address.
    backend_.addRoute("PUT", R"(/storage/thumbnails/([^/]+)/([^/]+)/([^/]+))", [self](const Call& c, httplib::Response& res) {
        auto s = self();
        if (!s) return;
        // Each of the three path parts goes through safeName. A repeated PUT for the same three
        // parts overwrites the file and adds its path to thumbnails_ again.
        const auto file = s->folder_ / ("thumb-" + safeName(c.capture(1)) + "-" + safeName(c.capture(2)) + "-" +
                                        safeName(c.capture(3)));
        std::ofstream(file, std::ios::binary).write(c.body.data(), static_cast<std::streamsize>(c.body.size()));
        std::lock_guard lock(s->mutex_);
        s->thumbnails_.push_back(file.string());
        res.status = 200;
    });

    // --- The resumable session: opened at the signed address.
    backend_.addRoute("POST", R"(/storage/upload/([^/]+))", [self](const Call& c, httplib::Response& res) {
        auto s = self();
        if (!s) return;
        if (c.request.get_header_value("x-goog-resumable") != "start") return reply(res, 400, json{{"error", "not resumable"}});
        // Ids run "s1", "s2", … from counter_, which the file-hosting routes also increment.
        const std::string id = "s" + std::to_string(++s->counter_);
        UploadSession session{c.capture(1), s->folder_ / ("upload-" + id + ".bin"), 0, std::nullopt, false};
        // Creates the empty file, because the piece handler later opens it with in|out, and that
        // mode needs the file to exist.
        std::ofstream(session.file, std::ios::binary);
        {
            std::lock_guard lock(s->mutex_);
            s->sessions_[id] = session;
        }
        res.status = 201;
        // Points the client at the host server, where the pieces are PUT.
        res.set_header("Location", s->storageURL() + "/session/" + id);
    });

    // --- The uploaded movie and the share page that plays it.
    backend_.addRoute("GET", R"(/storage/videos/([^/]+))", [self](const Call& c, httplib::Response& res) {
        auto s = self();
        if (!s) return;
        // Redirects only once a session has finished and registered the video.
        if (!s->uploadedVideo(c.capture(1))) return reply(res, 404, json{{"error", "not found"}});
        res.status = 302;
        res.set_header("Location", s->storageURL() + "/videos/" + c.capture(1));
    });
    backend_.addRoute("GET", R"(/share/([^/]+))", [self](const Call& c, httplib::Response& res) {
        auto s = self();
        if (!s) return;
        std::optional<std::string> videoId, name;
        {
            std::lock_guard lock(s->backend_.dbMutex());
            sqlite3_stmt* q = nullptr;
            sqlite3_prepare_v2(s->backend_.database(),
                               "SELECT s.video_id, v.record FROM shares s LEFT JOIN videos v ON v.id = s.video_id WHERE s.id = ?",
                               -1, &q, nullptr);
            const std::string id = c.capture(1);
            sqlite3_bind_text(q, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            // The LEFT JOIN still yields the video id when the share has no video record. The
            // title then falls back to the default.
            if (sqlite3_step(q) == SQLITE_ROW) {
                videoId = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
                if (auto* r = sqlite3_column_text(q, 1)) {
                    auto record = json::parse(reinterpret_cast<const char*>(r), nullptr, false);
                    if (record.is_object() && record.contains("name") && record["name"].is_string()) name = record["name"];
                }
            }
            sqlite3_finalize(q);
        }
        if (!videoId) {
            res.status = 404;
            res.set_content("<!doctype html><title>Not found</title><p>This share does not exist.</p>", "text/html");
            return;
        }
        // Both the title and the video id are escaped before going into the page.
        const std::string title = htmlEscape(name.value_or("Shared video"));
        res.status = 200;
        res.set_content("<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
                            "</title></head><body><h1>" + title + "</h1><video controls autoplay src=\"" + s->storageURL() + "/videos/" +
                            htmlEscape(*videoId) + "\" style=\"max-width:100%\"></video></body></html>",
                        "text/html");
    });

    // --- Dropbox stand-in (API v2 wire format).
    auto authorised = [self](const Call& c, httplib::Response& res) {
        auto s = self();
        if (!s) return false;
        if (c.request.get_header_value("Authorization") != "Bearer " + s->dropboxToken_) {
            reply(res, 401, json{{"error_summary", "invalid_access_token/"}, {"error", {{".tag", "invalid_access_token"}}}});
            return false;
        }
        return true;
    };
    // The header is parsed without exceptions. A missing or bad header gives a discarded value,
    // which is not an object, so commit and the session routes answer 400.
    auto arg = [](const Call& c) { return json::parse(c.request.get_header_value("Dropbox-API-Arg"), nullptr, false); };
    // Stores the file under its path's name, renaming on a clash as "add" with autorename does.
    auto commit = [self](const json& info, const std::filesystem::path& from, httplib::Response& res) {
        auto s = self();
        if (!s) return;
        if (!info.is_object() || !info.contains("path") || !info["path"].is_string())
            return reply(res, 400, json{{"error_summary", "bad commit"}});
        // Only the last path component is used, so folders in the path are ignored.
        std::string name = std::filesystem::path(info["path"].get<std::string>()).filename().string();
        std::lock_guard lock(s->mutex_);
        if (s->dropboxFiles_.count(name)) {
            if (!info.value("autorename", false))
                return reply(res, 409, json{{"error_summary", "path/conflict/"}, {"error", {{".tag", "path"}, {"path", {{".tag", "conflict"}}}}}});
            const auto stem = std::filesystem::path(name).stem().string();
            const auto ext = std::filesystem::path(name).extension().string();
            // For example, if "clip.mp4" is taken the name becomes "clip (1).mp4", then "clip
            // (2).mp4", until a free name is found.
            for (int n = 1; s->dropboxFiles_.count(name); ++n) name = stem + " (" + std::to_string(n) + ")" + ext;
        }
        const auto target = s->folder_ / ("dropbox-" + safeName(name));
        // Moves the temporary or session file into place. The stored name goes through safeName,
        // while the reply carries the unsanitised name.
        std::filesystem::rename(from, target);
        s->dropboxFiles_[name] = target;
        reply(res, 200, json{{"name", name}, {"path_display", "/" + name}, {"size", std::filesystem::file_size(target)}});
    };
    backend_.addRoute("POST", R"(/dropbox/2/files/upload)", [self, authorised, arg, commit](const Call& c, httplib::Response& res) {
        auto s = self();
        if (!s || !authorised(c, res)) return;
        const auto tmp = s->folder_ / ("dropbox-upload-" + std::to_string(++s->counter_));
        std::ofstream(tmp, std::ios::binary).write(c.body.data(), static_cast<std::streamsize>(c.body.size()));
        commit(arg(c), tmp, res);
    });
    backend_.addRoute("POST", R"(/dropbox/2/files/upload_session/start)", [self, authorised](const Call& c, httplib::Response& res) {
        auto s = self();
        if (!s || !authorised(c, res)) return;
        // The start body becomes the first bytes of the session file.
        const std::string id = "dbs" + std::to_string(++s->counter_);
        const auto file = s->folder_ / ("dropbox-session-" + id);
        std::ofstream(file, std::ios::binary).write(c.body.data(), static_cast<std::streamsize>(c.body.size()));
        std::lock_guard lock(s->mutex_);
        s->dropboxSessions_[id] = file;
        reply(res, 200, json{{"session_id", id}});
    });
    // The offset must equal the session file's current size, so pieces arrive in order with no gap
    // or repeat. For example, with a 100-byte file, offset 100 is accepted and offset 50 gets 409.
    auto append = [self](const json& cursor, const Call& c, httplib::Response& res) -> bool {
        auto s = self();
        if (!s) return false;
        if (!cursor.is_object() || !cursor.contains("session_id") || !cursor.contains("offset")) {
            reply(res, 400, json{{"error_summary", "bad cursor"}});
            return false;
        }
        std::lock_guard lock(s->mutex_);
        auto it = s->dropboxSessions_.find(cursor["session_id"].get<std::string>());
        if (it == s->dropboxSessions_.end()) {
            reply(res, 409, json{{"error_summary", "lookup_failed/not_found/"}, {"error", {{".tag", "lookup_failed"}}}});
            return false;
        }
        const auto size = std::filesystem::file_size(it->second);
        if (cursor["offset"].get<std::uint64_t>() != size) {
            reply(res, 409, json{{"error_summary", "incorrect_offset/"}, {"error", {{".tag", "lookup_failed"}}}});
            return false;
        }
        std::ofstream(it->second, std::ios::binary | std::ios::app).write(c.body.data(), static_cast<std::streamsize>(c.body.size()));
        return true;
    };
    backend_.addRoute("POST", R"(/dropbox/2/files/upload_session/append_v2)", [self, authorised, arg, append](const Call& c, httplib::Response& res) {
        if (!authorised(c, res)) return;
        auto a = arg(c);
        if (!a.is_object()) return reply(res, 400, json{{"error_summary", "bad arg"}});
        // Success answers with a JSON null body.
        if (append(a.value("cursor", json()), c, res)) reply(res, 200, json(nullptr));
    });
    backend_.addRoute("POST", R"(/dropbox/2/files/upload_session/finish)", [self, authorised, arg, append, commit](const Call& c, httplib::Response& res) {
        auto s = self();
        if (!s || !authorised(c, res)) return;
        auto a = arg(c);
        if (!a.is_object()) return reply(res, 400, json{{"error_summary", "bad arg"}});
        // finish first appends its own body as the last piece, then commits the whole file.
        if (!append(a.value("cursor", json()), c, res)) return;
        std::filesystem::path file;
        {
            std::lock_guard lock(s->mutex_);
            // Takes the session that append just wrote to and removes it, so its id cannot be
            // appended to again.
            auto it = s->dropboxSessions_.find(a["cursor"]["session_id"].get<std::string>());
            file = it->second;
            s->dropboxSessions_.erase(it);
        }
        commit(a.value("commit", json()), file, res);
    });
    backend_.addRoute("POST", R"(/dropbox/2/sharing/create_shared_link_with_settings)", [self, authorised](const Call& c, httplib::Response& res) {
        auto s = self();
        if (!s || !authorised(c, res)) return;
        auto body = json::parse(c.body, nullptr, false);
        if (!body.is_object() || !body.contains("path") || !body["path"].is_string())
            return reply(res, 400, json{{"error_summary", "bad path"}});
        const std::string name = std::filesystem::path(body["path"].get<std::string>()).filename().string();
        if (!s->dropboxFile(name)) return reply(res, 409, json{{"error_summary", "path/not_found/"}, {"error", {{".tag", "path"}}}});
        // Only checks that the named file was stored. The link is built on the backend's base URL.
        reply(res, 200, json{{"url", s->backend_.baseURL() + "/dropbox/s/" + safeName(name) + "?dl=0"}, {"name", name}});
    });
}

void StorageRoutes::installStorageHost() {
    std::weak_ptr<StorageRoutes> weak = weak_from_this();
    host_.set_tcp_nodelay(true);
    // A high keep-alive count lets one client connection carry all the pieces of an upload.
    host_.set_keep_alive_max_count(100000);
    host_.set_keep_alive_timeout(5);

    // A piece of a resumable session, written to disk as it arrives.
    host_.Put(R"(/session/([^/]+))", [weak](const httplib::Request& req, httplib::Response& res,
                                             const httplib::ContentReader& reader) {
        auto s = weak.lock();
        if (!s) return;
        // The optional delay applies only to pieces carrying a Content-Range. It runs before the
        // lock is taken, so other requests proceed meanwhile.
        if (const int delay = s->pieceDelayMs_.load(); delay > 0 && !req.get_header_value("Content-Range").empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        // The lock is held for the whole piece, body reading included, so pieces are handled one
        // at a time.
        std::unique_lock lock(s->mutex_);
        std::uint64_t received = 0;
        // Journals the request with its status. When nothing was read yet, it drains the body so
        // the keep-alive connection can be reused.
        auto finish = [&](int status) {
            // Whatever was not read is drained, so the connection stays usable.
            if (received == 0)
                reader([&](const char*, size_t n) {
                    received += n;
                    return true;
                });
            s->note(req, received, status);
        };
        auto it = s->sessions_.find(req.matches[1]);
        if (it == s->sessions_.end()) {
            finish(404);
            return reply(res, 404, json{{"error", "no such session"}});
        }
        UploadSession& session = it->second;
        auto range = parseContentRange(req.get_header_value("Content-Range"));
        // The total must match the one the session first saw.
        if (!range || (session.total && *session.total != range->total)) {
            finish(400);
            return reply(res, 400, json{{"error", "bad Content-Range"}});
        }
        session.total = range->total;
        // A finished session answers 200 to any further piece.
        if (session.finalized) {
            finish(200);
            return reply(res, 200, json::object());
        }
        auto answer308 = [&] {
            res.status = 308;
            setRange(res, session.committed);
            finish(308);
        };
        if (range->query) return answer308();
        if (s->takeFault(&StorageFaults::unavailable)) {
            finish(503);
            return reply(res, 503, json{{"error", "unavailable"}});
        }
        // A gap keeps nothing. For example, with 100 committed, a piece at 200-299 gets 308 with
        // "bytes=0-99".
        if (range->first > session.committed) return answer308();  // a gap: nothing is kept
        if (s->takeFault(&StorageFaults::insufficientSpace)) {
            finish(507);
            return reply(res, 507, json{{"error", "insufficient space"}});
        }
        // For example, "0-99" gives a length of 100. The piece is the last one when last+1 equals
        // total.
        const std::uint64_t length = range->last - range->first + 1;
        const bool last = range->last + 1 == range->total;
        // The body goes to disk at its own place; only bytes beyond what the
        // storage holds are new, and they count once the whole piece arrived.
        std::fstream out(session.file, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(static_cast<std::streamoff>(range->first));
        reader([&](const char* data, size_t n) {
            out.write(data, static_cast<std::streamsize>(n));
            received += n;
            // Returning false stops reading once more than length has arrived, so an oversized
            // body shows up as received > length.
            return received <= length;
        });
        out.close();
        // Journaled with status 0, then patched through back() once the outcome is known.
        s->note(req, received, 0);
        auto& status = s->storageJournal_.back().status;
        if (received != length) {
            status = 400;
            return reply(res, 400, json{{"error", "body does not match Content-Range"}});
        }
        if (last && s->takeFault(&StorageFaults::lie308OnLastPiece)) {
            status = 308;
            res.status = 308;
            setRange(res, session.committed);
            return;
        }
        // Counts only the bytes beyond what is committed. For example, with 100 committed, a piece
        // at 50-199 keeps 100, and committed becomes 200.
        std::uint64_t keep = range->last + 1 - session.committed;
        const bool drop = s->takeFault(&StorageFaults::dropMidChunk);
        const bool partial = !drop && s->takeFault(&StorageFaults::partialCommit);
        // Either fault halves what is kept. For example, 100 new bytes commit only 50; a partial
        // commit still reports the true range, while a drop sends no answer.
        if (drop || partial) keep /= 2;
        session.committed += keep;
        if (drop) {
            // A status of -1 in the journal marks a dropped connection.
            status = -1;
            return dropConnection(res);
        }
        if (session.committed == range->total) {
            session.finalized = true;
            s->videos_[session.videoId] = session.file;
            status = 200;
            return reply(res, 200, json{{"name", session.videoId}, {"size", session.committed}});
        }
        // finishEarly answers 200 before every byte is committed, while the session stays open.
        if (!last && s->takeFault(&StorageFaults::finishEarly)) {
            status = 200;
            return reply(res, 200, json::object());
        }
        status = 308;
        res.status = 308;
        setRange(res, session.committed);
    });

    // A whole object in one PUT (the benchmark's reference uploads).
    host_.Put(R"(/objects/([^/]+))", [weak](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& reader) {
        auto s = weak.lock();
        if (!s) return;
        // The body is read without the lock; only the journal entry is made under it.
        std::ofstream out(s->folder_ / ("object-" + safeName(req.matches[1])), std::ios::binary);
        std::uint64_t received = 0;
        reader([&](const char* data, size_t n) {
            out.write(data, static_cast<std::streamsize>(n));
            received += n;
            return true;
        });
        std::lock_guard lock(s->mutex_);
        s->note(req, received, 200);
        reply(res, 200, json{{"size", received}});
    });

    // The stored movie.
    host_.Get(R"(/videos/([^/]+))", [weak](const httplib::Request& req, httplib::Response& res) {
        auto s = weak.lock();
        if (!s) return;
        auto file = s->uploadedVideo(req.matches[1]);
        if (!file) return reply(res, 404, json{{"error", "not found"}});
        std::ifstream in(*file, std::ios::binary);
        // Reads the whole file into memory for the reply.
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        res.status = 200;
        res.set_content(data, "video/mp4");
    });

    // Binds a free loopback port. The server listens on its own thread, and the loop waits up to
    // about 5 seconds (5000 × 1 ms) for it to run, so storageURL is usable when install returns.
    hostPort_ = host_.bind_to_any_port("127.0.0.1");
    if (hostPort_ > 0) {
        // Captures this; the destructor stops the server and joins the thread before the members
        // go away.
        hostThread_ = std::thread([this] { host_.listen_after_bind(); });
        for (int i = 0; i < 5000 && !host_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace pm::localbackend
