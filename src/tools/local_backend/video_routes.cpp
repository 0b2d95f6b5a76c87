// The local backend's videos and shares: the records the application creates,
// lists, changes and deletes, their upload and download addresses, and shares.
#include "tools/local_backend/local_backend.h"

#include "tools/local_backend/route_helpers.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace pm::localbackend {

using namespace routes;

namespace {

// The lists join the stored records as they are (a JSON array of them),
// optionally only those in the asked "status".
void sendVideoRecords(httplib::Response& res, store::Statement& q) {
    // Each stored record is joined as raw text with no parsing, so every row must already hold
    // JSON text (saveVideo stores record.dump()). Rows {"a":1} and {"b":2} give [{"a":1},{"b":2}],
    // and no rows give [].
    std::string body = "[";
    bool first = true;
    while (q.step()) {
        if (!first) body += ",";
        body += q.text(0);
        first = false;
    }
    body += "]";
    res.status = 200;
    // With the charset named the server sends the list as it is: the
    // server's compression (brotli at its best quality) of a library of
    // thousands of videos takes seconds.
    res.set_content(body, "application/json; charset=utf-8");
}

// Binds the asked status, or NULL when there is none. The queries test "?N IS NULL OR ...", so a
// NULL lets every status through.
void bindVideoStatus(const LocalBackend::Call& c, store::Statement& q, int index) {
    if (c.request.has_param("status"))
        q.bind(index, c.request.get_param_value("status"));
    else
        q.bindNull(index);
}

// The share's index of the addresses it was shared with (each kept once).
void keepShareEmails(store::Database& db, const std::string& shareId, const std::vector<std::string>& emails) {
    // INSERT OR IGNORE means an address already in the share's index is skipped rather than
    // failing the statement, so passing a list that overlaps the index is harmless.
    for (const auto& email : emails)
        kept(store::Statement(db, "INSERT OR IGNORE INTO share_emails(share_id, email) VALUES(?,?)",
                              store::Statement::kept)
                 .bind(1, shareId)
                 .bind(2, email)
                 .exec());
}

}  // namespace

// Only a row that belongs to the given account is found, so another account's video id looks the
// same as a missing one. Text that fails to parse gives a discarded json value instead of
// throwing, and it is still returned inside the optional.
std::optional<json> LocalBackend::loadVideo(const std::string& id, std::int64_t account) {
    std::lock_guard lock(dbMutex_);
    store::Statement q(db_, "SELECT record FROM videos WHERE id = ? AND account_id = ?");
    q.bind(1, id).bind(2, account);
    if (!q.step()) return std::nullopt;
    return json::parse(q.text(0), nullptr, false);
}

// Writes the whole record as one JSON text and overwrites any earlier row with that id. Callers
// therefore pass the complete record, as PATCH does with its merged copy.
void LocalBackend::saveVideo(const std::string& id, std::int64_t account, const json& record) {
    std::lock_guard lock(dbMutex_);
    kept(store::Statement(db_, "INSERT OR REPLACE INTO videos(id, account_id, record) VALUES(?,?,?)")
             .bind(1, id)
             .bind(2, account)
             .bind(3, record.dump())
             .exec());
}

void LocalBackend::installVideoRoutes() {
    installVideoCollectionRoutes();
    installVideoItemRoutes();
    installVideoAddressRoutes();
    installShareRoutes();
}

// --- Videos and shares ----------------------------------------------------
void LocalBackend::installVideoCollectionRoutes() {
    // Creates a video record for the signed-in account. A missing or non-string "name" is rejected
    // before the database is read.
    addRoute("POST", R"(/v1/videos)", [this](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        auto body = parseJSON(c.body);
        if (body.is_discarded() || !body.is_object() || !body.contains("name") || !body["name"].is_string())
            return sendError(res, 400, 2000);
        {
            // The count runs under the lock inside its own block, so the lock is released before
            // saveVideo, which takes dbMutex_ again.
            std::lock_guard lock(dbMutex_);
            store::Statement held(db_, "SELECT COUNT(*) FROM videos WHERE account_id = ?");
            held.bind(1, a->id);
            if (held.step() && held.integer(0) >= kVideosPerAccount)
                return sendLimitReached(res, kVideoLimitCode, "this account holds as many videos as the backend keeps");
        }
        // Missing "deviceName" and "storageMode" fall back to the defaults shown. Every new record
        // starts with status "created".
        const std::string id = newToken(10);
        json record{{"videoId", id},
                    {"name", body["name"]},
                    {"deviceName", body.value("deviceName", "")},
                    {"storageMode", body.value("storageMode", "pelmarot")},
                    {"status", "created"},
                    {"createdAt", isoNow()}};
        saveVideo(id, a->id, record);
        // The returned "token" is generated fresh for this reply and is not stored in the record.
        sendJSON(res, 200,
                 json{{"videoId", id}, {"bucket", "local"}, {"path", "videos/" + id}, {"token", newToken(8)}});
    });
    // The signed-in account's own videos (no "sharedBy").
    addRoute("GET", R"(/v1/videos)", [this](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        std::lock_guard lock(dbMutex_);
        // instr checks the raw text first, so json_remove runs only on records that mention
        // "sharedBy". A record without that text is returned exactly as stored.
        store::Statement q(db_,
                           "SELECT CASE WHEN instr(record, '\"sharedBy\"') = 0 THEN record"
                           " ELSE json_remove(record, '$.sharedBy') END FROM videos WHERE account_id = ?1"
                           " AND (?2 IS NULL OR json_extract(record, '$.status') = ?2) ORDER BY rowid");
        q.bind(1, a->id);
        bindVideoStatus(c, q, 2);
        sendVideoRecords(res, q);
    });
    // Other accounts' videos that a share names the signed-in account's
    // e-mail address in, each once, with its owner's address as "sharedBy".
    addRoute("GET", R"(/v1/shared_videos)", [this](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        std::lock_guard lock(dbMutex_);
        // The IN subquery yields each video at most once, even when several shares or several
        // index rows name the same address. The account_id check leaves out the caller's own
        // videos, and ?3 is the caller's e-mail address.
        store::Statement q(db_,
                           "SELECT json_set(v.record, '$.sharedBy', o.email) FROM videos v"
                           " JOIN accounts o ON o.id = v.account_id"
                           " WHERE v.id IN (SELECT s.video_id FROM share_emails e JOIN shares s ON s.id = e.share_id"
                           "                WHERE e.email = ?3)"
                           " AND v.account_id != ?1 AND (?2 IS NULL OR json_extract(v.record, '$.status') = ?2)"
                           " ORDER BY v.rowid");
        q.bind(1, a->id);
        bindVideoStatus(c, q, 2);
        q.bind(3, a->email);
        sendVideoRecords(res, q);
    });
}

void LocalBackend::installVideoItemRoutes() {
    // Reads a single video. Unknown ids and other accounts' ids both give 404 with code 1007.
    addRoute("GET", R"(/v1/videos/([^/]+))", [this](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        auto v = loadVideo(c.capture(1), a->id);
        if (!v) return sendError(res, 404, 1007);
        sendJSON(res, 200, *v);
    });
    addRoute("PATCH", R"(/v1/videos/([^/]+))", [this](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        auto v = loadVideo(c.capture(1), a->id);
        if (!v) return sendError(res, 404, 1007);
        auto body = parseJSON(c.body);
        // Every field is checked before any field is copied, so a request with one field of the
        // wrong type leaves the stored record unchanged.
        if (body.is_discarded() || !body.is_object()) return sendError(res, 400, 2000);
        // Only the types the change documents are kept: a record of another
        // type would be one its readers cannot take.
        for (const char* k : {"status", "rawUrl", "thumbnailId", "name"})
            if (body.contains(k) && !body[k].is_string()) return sendError(res, 400, 2000);
        if (body.contains("duration") && !body["duration"].is_number()) return sendError(res, 400, 2000);
        // Only these five keys are copied from the body. Any other key in the body is ignored.
        for (const char* k : {"status", "rawUrl", "duration", "thumbnailId", "name"})
            if (body.contains(k)) (*v)[k] = body[k];
        // The record names where its two pictures are read.
        if (body.contains("thumbnailId") && body["thumbnailId"].is_string()) {
            const std::string thumb = body["thumbnailId"];
            // The id is used only if it has 1 to 64 ASCII letters or digits. For video v1 and id
            // "ab12", "thumbnail" becomes <base>/storage/thumbnails/v1/ab12/original.jpg. A value
            // with "/" or "." fails the check, and both picture fields keep their earlier values.
            const bool token =
                !thumb.empty() && thumb.size() <= 64 &&
                std::all_of(thumb.begin(), thumb.end(), [](unsigned char ch) { return std::isalnum(ch); });
            if (token) {
                const std::string base = baseURL() + "/storage/thumbnails/" + c.capture(1) + "/" + thumb;
                (*v)["thumbnail"] = base + "/original.jpg";
                (*v)["smallThumbnail"] = base + "/small.jpg";
            }
        }
        // loadVideo and saveVideo each take dbMutex_ on their own, so nothing holds the lock
        // across the read, merge and write.
        saveVideo(c.capture(1), a->id, *v);
        sendJSON(res, 200, *v);
    });
    addRoute("DELETE", R"(/v1/videos/([^/]+))", [this](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        if (!loadVideo(c.capture(1), a->id)) return sendError(res, 404, 1007);
        // The stored bytes go first (no address reads a deleted video): on a
        // full disk they make the room the database needs to forget it.
        for (const auto& listener : videoDeletedListeners_) listener(c.capture(1));
        {
            std::lock_guard lock(dbMutex_);
            withSpaceReserve([&] {
                // The three deletes run inside keptTogether. share_emails is cleared first because
                // its subquery finds the share ids through the shares rows; deleting shares first
                // would leave index rows that nothing reaches.
                keptTogether(db_, [&] {
                    kept(store::Statement(db_, "DELETE FROM videos WHERE id = ?").bind(1, c.capture(1)).exec());
                    kept(store::Statement(
                             db_,
                             "DELETE FROM share_emails WHERE share_id IN (SELECT id FROM shares WHERE video_id = ?)")
                             .bind(1, c.capture(1))
                             .exec());
                    kept(store::Statement(db_, "DELETE FROM shares WHERE video_id = ?").bind(1, c.capture(1)).exec());
                });
            });
        }
        // The room given up is taken back where the video left enough.
        keepSpaceReserve();
        sendJSON(res, 200, json::object());
    });
}

// The addresses a video's bytes and pictures are sent to and read from.
void LocalBackend::installVideoAddressRoutes() {
    // Only the owner gets these addresses. The returned thumbnailId is the value a later PATCH
    // sends back, and that PATCH builds the same thumbnails/<video>/<id> path for the record's
    // picture fields.
    addRoute("GET", R"(/v1/videos/([^/]+)/upload/thumbnail_url)",
             [this](const Call& c, httplib::Response& res) {
                 auto a = requireAccount(c.request, res);
                 if (!a) return;
                 if (!loadVideo(c.capture(1), a->id)) return sendError(res, 404, 1007);
                 // Signed addresses for this video's two pictures, handed to its owner only.
                 const std::string thumb = newToken(8);
                 // Each signature covers the resource path together with its file name. The
                 // original and the small picture therefore get different signatures even though
                 // they share one base.
                 const std::string resource = "thumbnails/" + c.capture(1) + "/" + thumb;
                 const std::string base = baseURL() + "/storage/" + resource;
                 sendJSON(res, 200,
                          json{{"thumbnailId", thumb},
                               {"originalUrl", base + "/original.jpg?signature=" + sign(resource + "/original.jpg")},
                               {"resizedUrl", base + "/small.jpg?signature=" + sign(resource + "/small.jpg")}});
             });
    addRoute("GET", R"(/v1/videos/([^/]+)/upload/video_url)", [this](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        if (!loadVideo(c.capture(1), a->id)) return sendError(res, 404, 1007);
        // A signed address: only the owner, who asked here, can open a session.
        sendJSON(res, 200,
                 json{{"url", baseURL() + "/storage/upload/" + c.capture(1) +
                                  "?signature=" + sign("upload/" + c.capture(1))}});
    });
    addRoute("GET", R"(/v1/videos/([^/]+)/download_url)", [this](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        if (!loadVideo(c.capture(1), a->id)) return sendError(res, 404, 1007);
        // Unlike the upload addresses, the download address carries no signature.
        sendJSON(res, 200, json{{"url", baseURL() + "/storage/videos/" + c.capture(1)}});
    });
}

void LocalBackend::installShareRoutes() {
    addRoute("POST", R"(/v1/shares)", [this](const Call& c, httplib::Response& res) { createShare(c, res); });
    // Only the account that created the share can read it. Any other caller gets 404 with code
    // 1011.
    addRoute("GET", R"(/v1/shares/([^/]+)/info)", [this](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        std::lock_guard lock(dbMutex_);
        store::Statement q(db_, "SELECT record FROM shares WHERE id = ? AND account_id = ?");
        q.bind(1, c.capture(1)).bind(2, a->id);
        if (!q.step()) return sendError(res, 404, 1011);
        sendJSON(res, 200, json::parse(q.text(0), nullptr, false));
    });
    addRoute("DELETE", R"(/v1/shares/([^/]+))", [this](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        auto body = parseJSON(c.body);
        std::lock_guard lock(dbMutex_);
        store::Statement q(db_, "SELECT record FROM shares WHERE id = ? AND account_id = ?");
        q.bind(1, c.capture(1)).bind(2, a->id);
        if (!q.step()) return sendError(res, 404, 1011);
        json record = json::parse(q.text(0), nullptr, false);
        const std::string email = body.is_object() ? body.value("email", "") : "";
        // The record's "sharedEmails" list is rebuilt without every entry equal to the address.
        // The same address is then removed from the share_emails index, in the same keptTogether
        // call as the record update.
        auto& emails = record["sharedEmails"];
        json remaining = json::array();
        for (const auto& e : emails)
            if (e != email) remaining.push_back(e);
        record["sharedEmails"] = remaining;
        keptTogether(db_, [&] {
            kept(store::Statement(db_, "DELETE FROM share_emails WHERE share_id = ? AND email = ?")
                     .bind(1, c.capture(1))
                     .bind(2, email)
                     .exec());
            kept(store::Statement(db_, "UPDATE shares SET record = ? WHERE id = ?")
                     .bind(1, record.dump())
                     .bind(2, c.capture(1))
                     .exec());
        });
        sendJSON(res, 200, json::object());
    });
}

// A share of a video, or by e-mail the addresses invited into the share the
// video already has.
void LocalBackend::createShare(const Call& c, httplib::Response& res) {
    auto a = requireAccount(c.request, res);
    if (!a) return;
    auto body = parseJSON(c.body);
    // A missing or non-string "videoId" is rejected before anything else is read.
    if (body.is_discarded() || !body.is_object() || !body.contains("videoId") || !body["videoId"].is_string())
        return sendError(res, 400, 2000);
    const std::string videoId = body["videoId"];
    // Any "type" other than "email", or no type at all, makes a new share every time, with no
    // invited addresses.
    const bool byEmail = body.value("type", "") == "email";
    // The invited addresses, each once, bounded and checked before the
    // database is touched.
    std::vector<std::string> invited;
    if (byEmail && body.contains("data") && body["data"].is_array()) {
        // The limit counts the raw array, so entries that are not strings count toward it as well.
        if (body["data"].size() > kInvitationsPerRequest)
            return sendJSON(res, 413,
                            json{{"error", "at most " + std::to_string(kInvitationsPerRequest) +
                                               " addresses are invited at once"}});
        std::set<std::string> seen;
        for (const auto& e : body["data"]) {
            // Entries that are not strings are skipped. An empty string or an address longer than
            // 254 characters rejects the whole request.
            if (!e.is_string()) continue;
            const std::string& email = e.get_ref<const std::string&>();
            if (email.empty() || email.size() > 254) return sendError(res, 400, 2000);
            // set::insert reports whether the address is new, so a repeated address is kept once
            // and its first position is preserved.
            if (seen.insert(email).second) invited.push_back(email);
        }
    }
    // loadVideo takes dbMutex_ itself, so it is called before this function takes the lock for the
    // rest of its work.
    auto v = loadVideo(videoId, a->id);
    if (!v) return sendError(res, 404, 1007);
    std::lock_guard lock(dbMutex_);
    // An invitation by e-mail joins the video's share, so that the share's
    // information lists everyone who was invited to it. Each address is
    // looked up in the share's index of addresses.
    if (byEmail && v->contains("shareId") && (*v)["shareId"].is_string()) {
        const std::string existing = (*v)["shareId"];
        store::Statement q(db_, "SELECT record FROM shares WHERE id = ? AND account_id = ?");
        q.bind(1, existing).bind(2, a->id);
        json record = q.step() ? json::parse(q.text(0), nullptr, false) : json();
        if (record.is_object()) {
            std::vector<std::string> fresh;
            // Only addresses missing from the share's index are added, so re-inviting someone
            // already in the share neither counts against the limit nor doubles the list.
            for (const auto& email : invited) {
                store::Statement known(db_, "SELECT 1 FROM share_emails WHERE share_id = ? AND email = ?",
                                       store::Statement::kept);
                known.bind(1, existing).bind(2, email);
                if (!known.step()) fresh.push_back(email);
            }
            store::Statement held(db_, "SELECT COUNT(*) FROM share_emails WHERE share_id = ?");
            held.bind(1, existing);
            const std::int64_t already = held.step() ? held.integer(0) : 0;
            // The limit applies to the total after joining. For example, with 3 addresses already
            // indexed and 2 fresh ones, the request is refused unless kInvitationsPerVideo is at
            // least 5.
            if (already + static_cast<std::int64_t>(fresh.size()) > static_cast<std::int64_t>(kInvitationsPerVideo))
                return sendJSON(res, 413,
                                json{{"error", "a video is shared with at most " +
                                                   std::to_string(kInvitationsPerVideo) + " addresses"}});
            auto& emails = record["sharedEmails"];
            // A record whose "sharedEmails" is missing or not an array gets a new empty array
            // before the fresh addresses are appended.
            if (!emails.is_array()) emails = json::array();
            for (const auto& email : fresh) emails.push_back(email);
            keptTogether(db_, [&] {
                keepShareEmails(db_, existing, fresh);
                kept(store::Statement(db_, "UPDATE shares SET record = ? WHERE id = ?")
                         .bind(1, record.dump())
                         .bind(2, existing)
                         .exec());
            });
            return sendJSON(res, 200, json{{"shareId", existing}});
        }
    }
    // The per-video share limit is checked only on this path. Joining an existing share never
    // creates a row in shares.
    store::Statement shares(db_, "SELECT COUNT(*) FROM shares WHERE video_id = ?");
    shares.bind(1, videoId);
    if (shares.step() && shares.integer(0) >= kSharesPerVideo)
        return sendLimitReached(res, kShareLimitCode, "this video has as many shares as the backend keeps");
    const std::string id = newToken(10);
    json record{{"shareId", id}, {"videoId", videoId}, {"status", "active"}, {"sharedEmails", invited}};
    (*v)["shareId"] = id;
    // The share row, its address index and the updated video record are written together in
    // keptTogether.
    keptTogether(db_, [&] {
        kept(store::Statement(db_, "INSERT INTO shares(id, video_id, account_id, record) VALUES(?,?,?,?)")
                 .bind(1, id)
                 .bind(2, videoId)
                 .bind(3, a->id)
                 .bind(4, record.dump())
                 .exec());
        keepShareEmails(db_, id, invited);
        kept(store::Statement(db_, "UPDATE videos SET record = ? WHERE id = ?")
                 .bind(1, v->dump())
                 .bind(2, videoId)
                 .exec());
    });
    sendJSON(res, 200, json{{"shareId", id}});
}

}  // namespace pm::localbackend
