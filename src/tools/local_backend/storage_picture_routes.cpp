// The storage's pictures: a video's thumbnails, written once to the signed
// address the backend handed the video's owner and read at the address its
// record names.
#include "tools/local_backend/storage_routes.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/local_backend/route_helpers.h"

namespace pm::localbackend {

using routes::json;
using routes::sendJSON;

namespace {

// Whether a stored file holds exactly `bytes`, read a block at a time.
bool sameBytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ifstream in(file, std::ios::binary);
    // Reads in 64 KiB blocks and compares each block with the same span of `bytes`, so a stored
    // file is never loaded whole.
    std::vector<char> block(std::size_t{64} * 1024);
    std::size_t at = 0;
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        if (n == 0) break;
        // A file longer than `bytes` fails here as soon as a block runs past the end of `bytes`; a
        // shorter file fails the final length check.
        if (at + n > bytes.size() || bytes.compare(at, n, block.data(), n) != 0) return false;
        at += n;
    }
    // Example: a 100 KiB file compared with 100 KiB of bytes reads blocks of 64 KiB and 36 KiB;
    // both match, and `at` ends at 102400, which equals the size.
    return at == bytes.size();
}

}  // namespace

// Registers the thumbnail upload route and the thumbnail read route on the backend. Both handlers
// hold the object only weakly.
void StorageRoutes::installPictureRoutes() {
    using Call = LocalBackend::Call;
    std::weak_ptr<StorageRoutes> weak = weak_from_this();
    auto self = [weak] { return weak.lock(); };

    // --- Thumbnails: a PUT of one picture to the signed address the backend
    // handed the video's owner. A stored picture is never replaced (the same
    // bytes again are a harmless repeat).
    backend_.addRoute(
        "PUT", R"(/storage/thumbnails/([^/]+)/([^/]+)/([^/]+))",
        [self](const Call& c, httplib::Response& res) {
            auto s = self();
            if (!s) return;
            // The resource key is the path after "/storage/", the same form that signedFor
            // rebuilds and verifies; it is the primary key of storage_pictures.
            const std::string resource = "thumbnails/" + c.capture(1) + "/" + c.capture(2) + "/" + c.capture(3);
            std::optional<std::string> stored;
            std::int64_t pictures = 0;
            {
                std::lock_guard lock(s->backend_.dbMutex());
                // A picture is accepted only for a video the database knows; otherwise the answer
                // is 404 before anything is written.
                store::Statement v(s->backend_.database(), "SELECT 1 FROM videos WHERE id = ?", store::Statement::kept);
                v.bind(1, c.capture(1));
                if (!v.step()) return sendJSON(res, 404, json{{"error", "no such video"}});
                store::Statement q(s->backend_.database(), "SELECT file FROM storage_pictures WHERE resource = ?");
                q.bind(1, resource);
                if (q.step()) stored = q.text(0);
                // Counts the pictures this video already has. substr compares the leading
                // characters exactly, so no character of the id is read as a pattern.
                const std::string prefix = "thumbnails/" + c.capture(1) + "/";
                store::Statement n(s->backend_.database(),
                                   "SELECT COUNT(*) FROM storage_pictures WHERE substr(resource, 1, ?) = ?");
                n.bind(1, static_cast<std::int64_t>(prefix.size())).bind(2, prefix);
                if (n.step()) pictures = n.integer(0);
            }
            // An existing resource is never overwritten: the same bytes answer 200, so a retry
            // succeeds, and different bytes answer 409.
            if (stored) {
                if (sameBytes(s->folder_ / *stored, c.body)) return sendJSON(res, 200, json::object());
                return sendJSON(res, 409, json{{"error", "this picture is stored already"}});
            }
            // The limit is checked after the repeat test, so resending a picture that is already
            // stored still succeeds when the video is at its limit.
            if (pictures >= kPicturesPerVideo)
                return routes::sendLimitReached(res, routes::kPictureLimitCode,
                                                "this video has as many pictures as the storage keeps");
            // The file gets a random name, so the request's path never names a file in the folder.
            const std::string name = s->uniqueName("picture-");
            {
                // The file is written outside the database lock, and its row is added only
                // afterwards, so a row is added only after its file has been written.
                std::ofstream out(s->folder_ / name, std::ios::binary);
                out.write(c.body.data(), static_cast<std::streamsize>(c.body.size()));
                // A flush that fails counts as a write that failed, for example on a full disk,
                // and is answered 507.
                if (!out.flush()) return sendJSON(res, 507, json{{"error", "the picture could not be stored"}});
            }
            std::lock_guard lock(s->backend_.dbMutex());
            store::Statement add(s->backend_.database(),
                                 "INSERT OR IGNORE INTO storage_pictures(resource, file) VALUES(?,?)");
            // INSERT OR IGNORE does not fail when another upload of the same resource got in
            // first; it changes no row instead.
            if (!add.bind(1, resource).bind(2, name).exec()) {
                std::error_code ec;
                // No row names the file just written, so the file is removed and none is left
                // behind.
                std::filesystem::remove(s->folder_ / name, ec);
                return sendJSON(res, 507, json{{"error", "the picture could not be stored"}});
            }
            // Zero changes means another request stored this resource between the check above and
            // this insert. This copy is removed and the request is answered 409.
            if (s->backend_.database().changes() == 0) {
                std::error_code ec;
                std::filesystem::remove(s->folder_ / name, ec);
                return sendJSON(res, 409, json{{"error", "this picture is stored already"}});
            }
            // Success is answered 200 with no body.
            res.status = 200;
        },
        LocalBackend::RouteOptions{kPictureLimit, {}, signedFor("thumbnails/", "picture")});

    // --- A stored picture, read at the address the video's record names
    // ("thumbnail", "smallThumbnail"); the picture's name is a random token.
    backend_.addRoute("GET", R"(/storage/thumbnails/([^/]+)/([^/]+)/(original|small)\.jpg)",
                      [self](const Call& c, httplib::Response& res) {
                          auto s = self();
                          if (!s) return;
                          // Rebuilds the key the PUT stored. The route matches only original.jpg
                          // and small.jpg.
                          const std::string resource =
                              "thumbnails/" + c.capture(1) + "/" + c.capture(2) + "/" + c.capture(3) + ".jpg";
                          std::optional<std::string> stored;
                          {
                              std::lock_guard lock(s->backend_.dbMutex());
                              store::Statement q(s->backend_.database(),
                                                 "SELECT file FROM storage_pictures WHERE resource = ?");
                              q.bind(1, resource);
                              if (q.step()) stored = q.text(0);
                          }
                          // An unknown resource gets 404 without any look at the folder.
                          if (!stored) return sendJSON(res, 404, json{{"error", "not found"}});
                          // sendStoredFile handles the ranges and the streaming.
                          sendStoredFile(c.request, res, s->folder_ / *stored, "image/jpeg");
                      });
}

}  // namespace pm::localbackend
