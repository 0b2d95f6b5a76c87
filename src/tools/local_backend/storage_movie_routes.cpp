// The uploaded movie, read from the storage host, and the share page
// "/share/<id>" that plays it.
#include "tools/local_backend/storage_routes.h"

#include <mutex>
#include <optional>
#include <string>

#include "platform/html_escape.h"
#include "tools/local_backend/route_helpers.h"

namespace pm::localbackend {

using routes::json;
using routes::sendJSON;

// Registers two GET routes on the backend itself: a redirect to the stored movie, and the share
// page. Each handler holds only a weak pointer, so once the StorageRoutes object is gone it
// returns without touching the response.
void StorageRoutes::installMovieRoutes() {
    using Call = LocalBackend::Call;
    std::weak_ptr<StorageRoutes> weak = weak_from_this();
    auto self = [weak] { return weak.lock(); };

    // --- The uploaded movie and the share page that plays it.
    backend_.addRoute("GET", R"(/storage/videos/([^/]+))", [self](const Call& c, httplib::Response& res) {
        auto s = self();
        if (!s) return;
        // Only a finished upload has a storage_videos row; without one the answer is 404 rather
        // than a redirect to a file that does not exist.
        if (!s->uploadedVideo(c.capture(1))) return sendJSON(res, 404, json{{"error", "not found"}});
        res.status = 302;
        // The movie itself is served by the storage host on its own port, through getVideo.
        res.set_header("Location", s->storageURL() + "/videos/" + c.capture(1));
    });
    backend_.addRoute("GET", R"(/share/([^/]+))", [self](const Call& c, httplib::Response& res) {
        auto s = self();
        if (!s) return;
        std::optional<std::string> videoId, name;
        {
            // The lookup runs under the backend's database lock, and the lock is released before
            // the page is built.
            std::lock_guard lock(s->backend_.dbMutex());
            store::Statement q(
                s->backend_.database(),
                "SELECT s.video_id, v.record FROM shares s LEFT JOIN videos v ON v.id = s.video_id WHERE s.id = ?");
            q.bind(1, c.capture(1));
            if (q.step()) {
                videoId = q.text(0);
                if (auto r = q.optionalText(1)) {
                    // A record that is not JSON, or that has no string "name", leaves the default
                    // title in place.
                    auto record = json::parse(*r, nullptr, false);
                    if (record.is_object() && record.contains("name") && record["name"].is_string())
                        name = record["name"];
                }
            }
        }
        if (!videoId) {
            res.status = 404;
            res.set_content("<!doctype html><title>Not found</title><p>This share does not exist.</p>", "text/html");
            return;
        }
        // The title and the video id are both HTML-escaped, since the name comes from a stored
        // record and the id from the shares table.
        const std::string title = html::escape(name.value_or("Shared video"));
        res.status = 200;
        res.set_content("<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
                            "</title></head><body><h1>" + title + "</h1><video controls autoplay src=\"" +
                            s->storageURL() + "/videos/" + html::escape(*videoId) +
                            "\" style=\"max-width:100%\"></video></body></html>",
                        "text/html");
    });
}

// The storage host's handler for /videos/<id>. It answers 404 unless storage_videos has the id,
// and leaves ranges and streaming to sendStoredFile.
void StorageRoutes::getVideo(const httplib::Request& req, httplib::Response& res) {
    auto file = uploadedVideo(req.matches[1]);
    if (!file) return sendJSON(res, 404, json{{"error", "not found"}});
    sendStoredFile(req, res, *file, "video/mp4");
}

}  // namespace pm::localbackend
