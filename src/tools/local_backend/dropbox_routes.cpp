// The Dropbox stand-in of the local backend (API v2 wire format): whole-file
// uploads, upload sessions, and shared links to the stored files.
#include "tools/local_backend/storage_routes.h"

#include "tools/local_backend/route_helpers.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

namespace pm::localbackend {

using namespace routes;

namespace {

// Any byte other than a letter, digit, '.', '-' or '_' becomes '_', so "my clip.mp4" gives
// "my_clip.mp4" and each byte of a multibyte character gives its own '_'; empty input gives "_".
// The result only decorates the link URL: the GET route below matches that segment with [^/]* and
// never reads it.
std::string safeName(const std::string& text) {
    std::string out;
    for (char c : text)
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') ? c : '_';
    return out.empty() ? "_" : out;
}

// Callers check is_object() on the result before reading any field of it.
nlohmann::json dropboxArg(const LocalBackend::Call& c) {
    return parseJSON(c.request.get_header_value("Dropbox-API-Arg"));
}

}  // namespace

void StorageRoutes::installDropboxRoutes() {
    using Call = LocalBackend::Call;
    // The handlers hold only a weak reference, so the backend's route table does not keep these
    // routes alive; once they are gone, each handler returns without writing a reply.
    std::weak_ptr<StorageRoutes> weak = weak_from_this();
    auto self = [weak] { return weak.lock(); };

    // --- Dropbox stand-in (API v2 wire format). The token is checked before a
    // body is read; bodies go to files as they arrive.
    LocalBackend::RouteOptions options{std::size_t{16} * 1024 * 1024, folder_,
                                       [self](const httplib::Request& req, httplib::Response& res) {
                                           // This admit check runs before a route's body is read,
                                           // so a request without the token gets
                                           // dropboxAuthorised's 401 and its body is never read.
                                           auto s = self();
                                           return s && s->dropboxAuthorised(req, res);
                                       }};
    backend_.addRoute(
        "POST", R"(/dropbox/2/files/upload)",
        [self](const Call& c, httplib::Response& res) {
            auto s = self();
            if (!s) return;
            // The body already sits in a file; renaming it under a unique name gives
            // commitDropboxFile a file of its own to move, and any rename failure is answered as
            // 507 insufficient_space.
            const auto tmp = s->folder_ / s->uniqueName("dropbox-upload-");
            std::error_code ec;
            std::filesystem::rename(c.bodyFile, tmp, ec);
            if (ec) return sendJSON(res, 507, json{{"error_summary", "insufficient_space/"}});
            s->commitDropboxFile(dropboxArg(c), tmp, res);
        },
        options);
    backend_.addRoute(
        "POST", R"(/dropbox/2/files/upload_session/start)",
        [self](const Call& c, httplib::Response& res) {
            if (auto s = self()) s->startDropboxSession(c, res);
        },
        options);
    backend_.addRoute(
        "POST", R"(/dropbox/2/files/upload_session/append_v2)",
        [self](const Call& c, httplib::Response& res) {
            auto s = self();
            if (!s) return;
            auto a = dropboxArg(c);
            if (!a.is_object()) return sendJSON(res, 400, json{{"error_summary", "bad arg"}});
            // The 200 with a JSON null is sent only on success; on failure appendDropboxPiece has
            // already written its own error reply.
            if (s->appendDropboxPiece(a.value("cursor", json()), c, res)) sendJSON(res, 200, json(nullptr));
        },
        options);
    backend_.addRoute(
        "POST", R"(/dropbox/2/files/upload_session/finish)",
        [self](const Call& c, httplib::Response& res) {
            if (auto s = self()) s->finishDropboxSession(c, res);
        },
        options);
    // This route uses the same token check, but with the default body limit and no folder, because
    // createDropboxLink reads its JSON from c.body.
    backend_.addRoute(
        "POST", R"(/dropbox/2/sharing/create_shared_link_with_settings)",
        [self](const Call& c, httplib::Response& res) {
            if (auto s = self()) s->createDropboxLink(c, res);
        },
        LocalBackend::RouteOptions{kDefaultBodyLimit, {}, options.admit});
    // What a shared link reads: the file, streamed.
    backend_.addRoute("GET", R"(/dropbox/s/([0-9a-f]+)/[^/]*)", [self](const Call& c, httplib::Response& res) {
        auto s = self();
        if (!s) return;
        // Only the hex link id (capture 1) is looked up; the name segment after it is never
        // compared. This route is added without the options that carry the token check.
        std::optional<std::string> file;
        {
            std::lock_guard lock(s->backend_.dbMutex());
            store::Statement q(s->backend_.database(), "SELECT file FROM dropbox_files WHERE link = ?");
            q.bind(1, c.capture(1));
            if (q.step()) file = q.text(0);
        }
        // The lock is released before streaming, so a long download does not hold dbMutex.
        if (!file) return sendJSON(res, 404, json{{"error_summary", "shared_link_not_found/"}});
        sendStoredFile(c.request, res, s->folder_ / *file, "application/octet-stream");
    });
}

// Stores the file under its path's name, renaming on a clash as "add" with
// autorename does. Each file is kept under a name of its own (the names users
// give may differ only where a file name could not).
void StorageRoutes::commitDropboxFile(const json& info, const std::filesystem::path& from, httplib::Response& res) {
    if (!info.is_object() || !info.contains("path") || !info["path"].is_string())
        return sendJSON(res, 400, json{{"error_summary", "bad commit"}});
    // Only the last path component counts: "/a/b/clip.mp4" and "/clip.mp4" are both stored as
    // "clip.mp4", so folders collapse into one set of names.
    std::string name = std::filesystem::path(info["path"].get<std::string>()).filename().string();
    // A path that ends in '/' has an empty filename and is refused here as malformed.
    if (name.empty() || name.size() > kMaxDropboxName)
        return sendJSON(res, 409,
                        json{{"error_summary", "path/malformed_path/"},
                             {"error", {{".tag", "path"}, {"path", {{".tag", "malformed_path"}}}}}});
    // The lock is held through the name check, the rename and the insert, so two commits of the
    // same name cannot both find it free.
    std::lock_guard lock(backend_.dbMutex());
    store::Database& db = backend_.database();
    auto taken = [&db](const std::string& n) {
        store::Statement q(db, "SELECT 1 FROM dropbox_files WHERE name = ?");
        q.bind(1, n);
        return q.step();
    };
    if (taken(name)) {
        if (!info.value("autorename", false))
            return sendJSON(res, 409,
                            json{{"error_summary", "path/conflict/"},
                                 {"error", {{".tag", "path"}, {"path", {{".tag", "conflict"}}}}}});
        const auto stem = std::filesystem::path(name).stem().string();
        const auto ext = std::filesystem::path(name).extension().string();
        // The counter goes up from 1 until a name is free. With "clip.mp4" and "clip (1).mp4"
        // taken, this yields "clip (2).mp4"; "notes" becomes "notes (1)".
        for (int n = 1; taken(name); ++n) name = stem + " (" + std::to_string(n) + ")" + ext;
    }
    // On disk the file gets a generated name, so the user's name never becomes part of a
    // filesystem path; the name column maps the user's name to that file.
    const std::string file = uniqueName("dropbox-file-");
    std::error_code ec;
    std::filesystem::rename(from, folder_ / file, ec);
    if (ec) return sendJSON(res, 507, json{{"error_summary", "insufficient_space/"}});
    // If the row cannot be inserted, the moved file is removed so that no file is left without a
    // row.
    if (!store::Statement(db, "INSERT INTO dropbox_files(name, file) VALUES(?,?)").bind(1, name).bind(2, file).exec()) {
        std::filesystem::remove(folder_ / file, ec);
        return sendJSON(res, 507, json{{"error_summary", "insufficient_space/"}});
    }
    sendJSON(
        res, 200,
        json{{"name", name}, {"path_display", "/" + name}, {"size", std::filesystem::file_size(folder_ / file, ec)}});
}

void StorageRoutes::startDropboxSession(const LocalBackend::Call& c, httplib::Response& res) {
    // The session's first piece is the start request's own body, moved into the session file
    // before mutex_ is taken.
    const std::string id = uniqueName("dbs");
    const auto file = folder_ / ("dropbox-session-" + id);
    std::error_code ec;
    std::filesystem::rename(c.bodyFile, file, ec);
    if (ec) return sendJSON(res, 507, json{{"error_summary", "insufficient_space/"}});
    // A few sessions at once, none kept longer than an upload session.
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // Sessions older than kUploadSessionLifetime are dropped with their files whenever a new
    // session starts.
    for (auto it = dropboxSessions_.begin(); it != dropboxSessions_.end();) {
        if (now - it->second.opened < kUploadSessionLifetime) {
            ++it;
            continue;
        }
        std::filesystem::remove(it->second.file, ec);
        it = dropboxSessions_.erase(it);
    }
    // When the cap is reached, the oldest sessions are evicted until the new one fits; a later
    // append to an evicted session gets 409 lookup_failed/not_found.
    while (dropboxSessions_.size() >= kOpenDropboxSessions) {
        auto oldest = std::min_element(dropboxSessions_.begin(), dropboxSessions_.end(),
                                       [](const auto& a, const auto& b) { return a.second.opened < b.second.opened; });
        std::filesystem::remove(oldest->second.file, ec);
        dropboxSessions_.erase(oldest);
    }
    dropboxSessions_[id] = {file, now};
    sendJSON(res, 200, json{{"session_id", id}});
}

bool StorageRoutes::appendDropboxPiece(const json& cursor, const LocalBackend::Call& c, httplib::Response& res) {
    // The offset must be a non-negative integer; a value such as 5.5 or -1 is refused with 400.
    if (!cursor.is_object() || !cursor.contains("session_id") || !cursor["session_id"].is_string() ||
        !cursor.contains("offset") || !cursor["offset"].is_number_unsigned()) {
        sendJSON(res, 400, json{{"error_summary", "bad cursor"}});
        return false;
    }
    // mutex_ stays held through the copy, so the size checked below still matches when the bytes
    // land; appends to different sessions also wait on each other.
    std::lock_guard lock(mutex_);
    auto it = dropboxSessions_.find(cursor["session_id"].get<std::string>());
    if (it == dropboxSessions_.end()) {
        sendJSON(res, 409, json{{"error_summary", "lookup_failed/not_found/"}, {"error", {{".tag", "lookup_failed"}}}});
        return false;
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(it->second.file, ec);
    // The offset must equal the bytes already stored. If the session file holds 1048576 bytes,
    // only offset 1048576 is accepted, so resending a piece that was already appended gets
    // incorrect_offset instead of adding it twice.
    if (ec || cursor["offset"].get<std::uint64_t>() != size) {
        sendJSON(res, 409, json{{"error_summary", "incorrect_offset/"}, {"error", {{".tag", "lookup_failed"}}}});
        return false;
    }
    // The piece's bytes go after the session's (none is a piece too);
    // a piece not kept whole leaves the session as it was.
    std::ifstream in(c.bodyFile, std::ios::binary);
    std::ofstream out(it->second.file, std::ios::binary | std::ios::app);
    // The copy goes in 64 KiB blocks. The last short read still writes its gcount() bytes before
    // end of file stops the loop.
    std::vector<char> block(std::size_t{64} * 1024);
    while (in && out) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        out.write(block.data(), in.gcount());
    }
    // End of file sets failbit on the input, which is expected; only badbit or a failed flush
    // counts as a failure. The file is then cut back to its old size, so the client can resend the
    // piece at the same offset.
    if (!out.flush() || in.bad()) {
        out.close();
        std::filesystem::resize_file(it->second.file, size, ec);
        sendJSON(res, 507, json{{"error_summary", "insufficient_space/"}});
        return false;
    }
    return true;
}

void StorageRoutes::finishDropboxSession(const LocalBackend::Call& c, httplib::Response& res) {
    auto a = dropboxArg(c);
    if (!a.is_object()) return sendJSON(res, 400, json{{"error_summary", "bad arg"}});
    // The finish request's body is the session's last piece and is appended at the cursor's offset
    // first; if that fails, a reply has already been sent.
    if (!appendDropboxPiece(a.value("cursor", json()), c, res)) return;
    std::filesystem::path file;
    {
        std::lock_guard lock(mutex_);
        auto it = dropboxSessions_.find(a["cursor"]["session_id"].get<std::string>());
        file = it->second.file;
        // Once erased from the map, the file is no longer swept or evicted by startDropboxSession.
        dropboxSessions_.erase(it);
    }
    // The finished file goes through the same naming, conflict and autorename rules as a
    // whole-file upload.
    commitDropboxFile(a.value("commit", json()), file, res);
}

void StorageRoutes::createDropboxLink(const LocalBackend::Call& c, httplib::Response& res) {
    auto body = parseJSON(c.body);
    if (!body.is_object() || !body.contains("path") || !body["path"].is_string())
        return sendJSON(res, 400, json{{"error_summary", "bad path"}});
    // Only the file name part is looked up, matching the way commitDropboxFile stored it.
    const std::string name = std::filesystem::path(body["path"].get<std::string>()).filename().string();
    // A link of its own per file, as Dropbox's: its id, then the name.
    std::string link;
    {
        std::lock_guard lock(backend_.dbMutex());
        store::Statement q(backend_.database(), "SELECT link FROM dropbox_files WHERE name = ?");
        q.bind(1, name);
        if (!q.step())
            return sendJSON(res, 409, json{{"error_summary", "path/not_found/"}, {"error", {{".tag", "path"}}}});
        link = q.optionalText(0).value_or("");
        // The first request for a file stores a new token as its link; later requests return the
        // same one. Both steps run under dbMutex, so concurrent requests cannot create two links.
        if (link.empty()) {
            link = backend_.newToken(12);
            kept(store::Statement(backend_.database(), "UPDATE dropbox_files SET link = ? WHERE name = ?")
                     .bind(1, link)
                     .bind(2, name)
                     .exec());
        }
    }
    // For example, link "ab12" and name "my clip.mp4" give baseURL +
    // "/dropbox/s/ab12/my_clip.mp4?dl=0".
    sendJSON(res, 200,
             json{{"url", backend_.baseURL() + "/dropbox/s/" + link + "/" + safeName(name) + "?dl=0"}, {"name", name}});
}

bool StorageRoutes::dropboxAuthorised(const httplib::Request& req, httplib::Response& res) {
    // No token set: the stand-in accepts nobody.
    if (!dropboxToken_.empty() && req.get_header_value("Authorization") == "Bearer " + dropboxToken_) return true;
    // Every other Authorization value, including another scheme or a wrong token, gets 401 with
    // the invalid_access_token tag.
    sendJSON(res, 401, json{{"error_summary", "invalid_access_token/"}, {"error", {{".tag", "invalid_access_token"}}}});
    return false;
}

}  // namespace pm::localbackend
