// The storage's uploads: a resumable session opened at the signed address
// and the pieces it receives on the storage host, each checked against what
// the session holds and committed to disk and the database together; and a
// whole object in one PUT.
#include "tools/local_backend/storage_routes.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "tools/local_backend/block_pool.h"
#include "tools/local_backend/route_helpers.h"

namespace pm::localbackend {

using routes::json;
using routes::sendJSON;

namespace {

void dropConnection(httplib::Response& res) {
    res.status = 200;
    res.set_content_provider(1024, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
}

void setRange(httplib::Response& res, std::uint64_t committed) {
    if (committed > 0) res.set_header("Range", "bytes=0-" + std::to_string(committed - 1));
}

// A session's address carries its secret; the database keeps only its hash.
std::string sessionKey(const std::string& secret) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (auto b : digest) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

// Bodies of refused requests up to this size are read and dropped, so the
// connection stays usable; a larger one closes the connection instead.
constexpr std::uint64_t kDrainLimit = std::uint64_t{16} * 1024 * 1024;

void drain(const httplib::Request& req, const httplib::ContentReader& reader, std::uint64_t& received) {
    if (received > 0) return;
    reader([&](const char*, size_t n) {
        received += n;
        return received <= kDrainLimit;
    });
}

// Copies `count` bytes from offset `from` of one file to offset `to` of another.
bool copyRange(const std::filesystem::path& source, std::uint64_t from, const std::filesystem::path& target,
               std::uint64_t to, std::uint64_t count) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const int out = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0) {
        ::close(in);
        return false;
    }
    std::vector<char> buffer(std::size_t{256} * 1024);
    bool ok = true;
    while (ok && count > 0) {
        const auto n =
            ::pread(in, buffer.data(), std::min<std::uint64_t>(buffer.size(), count), static_cast<off_t>(from));
        if (n <= 0) {
            ok = false;
            break;
        }
        ok = ::pwrite(out, buffer.data(), static_cast<size_t>(n), static_cast<off_t>(to)) == n;
        from += static_cast<std::uint64_t>(n);
        to += static_cast<std::uint64_t>(n);
        count -= static_cast<std::uint64_t>(n);
    }
    ::close(in);
    if (::close(out) != 0) ok = false;
    return ok;
}

// A body arrives a few kilobytes at a time; it goes to its file in blocks,
// each written at its place.
class BlockWriter {
public:
    BlockWriter(int fd, std::uint64_t at, BlockPool& blocks) : fd_(fd), at_(at), block_(blocks.take()) {}
    bool append(const char* data, std::size_t n) {
        while (n > 0) {
            const std::size_t m = std::min(n, block_.size() - used_);
            std::memcpy(block_.data() + used_, data, m);
            used_ += m;
            data += m;
            n -= m;
            if (used_ == block_.size() && !flush()) return false;
        }
        return true;
    }
    // Room left in the block, for bytes read straight into it; `advance`
    // then counts what went there.
    char* room(std::size_t& size) {
        size = block_.size() - used_;
        return block_.data() + used_;
    }
    bool advance(std::size_t n) {
        used_ += n;
        return used_ < block_.size() || flush();
    }
    bool flush() {
        for (std::size_t done = 0; done < used_;) {
            const auto w = ::pwrite(fd_, block_.data() + done, used_ - done, static_cast<off_t>(at_ + done));
            if (w <= 0) return false;
            done += static_cast<std::size_t>(w);
        }
        at_ += used_;
        used_ = 0;
        return true;
    }

private:
    int fd_;
    std::uint64_t at_;
    BlockPool::Block block_;
    std::size_t used_ = 0;
};

enum class BodyEnd { whole, tooLong, writeFailed, cut };

// Takes a body of `length` bytes into `writer`, leaving out its first `skip`
// bytes; `received` counts what arrived. Read straight into the writer's
// block where the server offers the body so, else through cpp-httplib.
BodyEnd takeBody(const httplib::ContentReader& reader, std::uint64_t length, std::uint64_t skip, BlockWriter& writer,
                 std::uint64_t& received) {
    if (RequestBody* body = GuardedServer::currentBody()) {
        while (received < length) {
            std::size_t size = 0;
            char* into = writer.room(size);
            const auto want = static_cast<std::size_t>(
                std::min<std::uint64_t>(size, received < skip ? skip - received : length - received));
            const long n = body->readInto(into, want);
            if (n <= 0) return BodyEnd::cut;
            const bool kept = received >= skip;  // skipped bytes are written over by the next read
            received += static_cast<std::uint64_t>(n);
            if (kept && !writer.advance(static_cast<std::size_t>(n))) return BodyEnd::writeFailed;
        }
        // The server reads no further than the request's length, which the
        // caller has found equal to `length`.
        return writer.flush() ? BodyEnd::whole : BodyEnd::writeFailed;
    }
    BodyEnd end = BodyEnd::whole;
    const bool whole = reader([&](const char* data, size_t n) {
        if (received + n > length) {
            end = BodyEnd::tooLong;
            return false;
        }
        const std::uint64_t from = received < skip ? std::min<std::uint64_t>(skip - received, n) : 0;
        if (from < n && !writer.append(data + from, n - from)) {
            end = BodyEnd::writeFailed;
            return false;
        }
        received += n;
        return true;
    });
    if (end != BodyEnd::whole) return end;
    if (!whole || received != length) return BodyEnd::cut;
    return writer.flush() ? BodyEnd::whole : BodyEnd::writeFailed;
}

}  // namespace

std::optional<ContentRange> parseContentRange(const std::string& text) {
    static const std::regex piece(R"(bytes (\d{1,19})-(\d{1,19})/(\d{1,19}))");
    static const std::regex query(R"(bytes \*/(\d{1,19}))");
    std::smatch m;
    try {
        if (std::regex_match(text, m, piece)) {
            ContentRange r{false, std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3])};
            if (r.last < r.first || r.last >= r.total) return std::nullopt;
            return r;
        }
        if (std::regex_match(text, m, query)) return ContentRange{true, 0, 0, std::stoull(m[1])};
    } catch (const std::exception&) {}
    return std::nullopt;
}

void StorageRoutes::installUploadRoutes() {
    using Call = LocalBackend::Call;
    std::weak_ptr<StorageRoutes> weak = weak_from_this();
    auto self = [weak] { return weak.lock(); };

    // --- The resumable session: opened at the signed address, for a video
    // that exists and has no stored movie yet.
    backend_.addRoute(
        "POST", R"(/storage/upload/([^/]+))",
        [self](const Call& c, httplib::Response& res) {
            auto s = self();
            if (!s) return;
            const std::string videoId = c.capture(1);
            if (c.request.get_header_value("x-goog-resumable") != "start")
                return sendJSON(res, 400, json{{"error", "not resumable"}});
            const std::string secret = s->backend_.newToken(32);
            const std::string file = s->uniqueName("session-");
            {
                std::lock_guard lock(s->backend_.dbMutex());
                store::Statement v(s->backend_.database(), "SELECT 1 FROM videos WHERE id = ?");
                v.bind(1, videoId);
                if (!v.step()) return sendJSON(res, 404, json{{"error", "no such video"}});
                store::Statement done(s->backend_.database(), "SELECT 1 FROM storage_videos WHERE video_id = ?",
                                      store::Statement::kept);
                done.bind(1, videoId);
                if (done.step()) return sendJSON(res, 409, json{{"error", "this video is uploaded already"}});
                if (!std::ofstream(s->folder_ / file, std::ios::binary))
                    return sendJSON(res, 507, json{{"error", "the storage cannot keep a file"}});
                if (!store::Statement(s->backend_.database(),
                                      "INSERT INTO storage_sessions(key, video_id, file, touched) VALUES(?,?,?,?)")
                         .bind(1, sessionKey(secret))
                         .bind(2, videoId)
                         .bind(3, file)
                         .bind(4, routes::nowSeconds())
                         .exec()) {
                    std::error_code ec;
                    std::filesystem::remove(s->folder_ / file, ec);
                    return sendJSON(res, 507, json{{"error", "the storage cannot keep a session"}});
                }
                // Earlier sessions of the video that are not finished, past
                // the newest few, and those left too long go.
                s->dropStaleSessions(videoId);
            }
            res.status = 201;
            res.set_header("Location", s->storageURL() + "/session/" + secret);
        },
        LocalBackend::RouteOptions{kDefaultBodyLimit, {}, signedFor("upload/", "video")});
}

namespace {

// What lies past the committed bytes when a piece's request ends is what a
// piece that failed left (cut short, refused, not kept): it goes before the
// session's lock does, so that it holds no room of a full disk.
struct TrimPastCommitted {
    std::filesystem::path file;
    std::uint64_t size = 0;
    ~TrimPastCommitted() {
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > size &&
            ::truncate(file.c_str(), static_cast<off_t>(size)) != 0)
            spdlog::warn("[Storage] the bytes of a piece that failed stay in {}", file.filename().string());
    }
};

// A piece's own file, received while another request held the session.
struct RemovePieceFile {
    std::filesystem::path file;
    ~RemovePieceFile() {
        std::error_code ec;
        if (!file.empty()) std::filesystem::remove(file, ec);
    }
};

}  // namespace

// One piece of a resumable session, or the question which bytes it holds:
// everything is checked before a byte is read, then the bytes are written and
// committed to disk and the database together.
class StorageRoutes::PieceUpload {
public:
    PieceUpload(StorageRoutes& storage, const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader)
        : s_(storage), req_(req), res_(res), reader_(reader), key_(sessionKey(req.matches[1])) {}
    void run();

private:
    // A session's row as a piece finds it.
    struct PieceSession {
        std::string videoId, file;
        std::uint64_t committed = 0;
        std::optional<std::uint64_t> total;
        bool finalized = false;
    };

    // What the commit of a piece's bytes came to.
    struct PieceCommit {
        bool finished = false;  // the last piece: the movie is stored
        bool refused = false;   // the video's movie was stored already (or the video is gone)
        bool gone = false;      // the session was dropped meanwhile
        bool unkept = false;    // the database could not keep it
    };

    std::optional<PieceSession> load();
    // False when the request is answered without reading its body.
    bool admit();
    // Writes the body into `incoming` (in place: the session's own file);
    // false when it was answered.
    bool receive(const std::filesystem::path& incoming, bool inPlace);
    PieceCommit commit(std::uint64_t committed);
    void answer(const PieceCommit& outcome, std::uint64_t committed, bool drop, bool last);

    // Answers without keeping anything; the body, if any, is dropped.
    void refuse(int status, const json& body) {
        drain(req_, reader_, received_);
        reply(status, body);
    }
    void answer308(std::uint64_t committed) {
        drain(req_, reader_, received_);
        reply308(committed);
    }
    // The same, for admit(): false.
    bool refused(int status, const json& body) {
        refuse(status, body);
        return false;
    }
    bool refused308(std::uint64_t committed) {
        answer308(committed);
        return false;
    }
    void reply(int status, const json& body) {
        s_.note(req_, received_, status);
        sendJSON(res_, status, body);
    }
    void reply308(std::uint64_t committed) {
        s_.note(req_, received_, 308);
        res_.status = 308;
        setRange(res_, committed);
    }

    StorageRoutes& s_;
    const httplib::Request& req_;
    httplib::Response& res_;
    const httplib::ContentReader& reader_;
    const std::string key_;
    std::uint64_t received_ = 0;
    std::optional<PieceSession> session_;
    std::optional<ContentRange> range_;
    std::uint64_t length_ = 0;
};

void StorageRoutes::putPiece(const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) {
    PieceUpload(*this, req, res, reader).run();
}

std::optional<StorageRoutes::PieceUpload::PieceSession> StorageRoutes::PieceUpload::load() {
    std::lock_guard lock(s_.backend_.dbMutex());
    // Asked at every piece: the statement is kept, as is the update below.
    // A session left too long is no session (it goes at the next sweep).
    store::Statement q(s_.backend_.database(),
                       "SELECT video_id, file, committed, total, finalized FROM storage_sessions WHERE key = ?"
                       " AND (finalized = 1 OR touched >= ?)",
                       store::Statement::kept);
    q.bind(1, key_).bind(2, routes::nowSeconds() - std::chrono::duration<double>(kUploadSessionLifetime).count());
    if (!q.step()) return std::nullopt;
    PieceSession r{q.text(0), q.text(1), static_cast<std::uint64_t>(q.integer(2)), std::nullopt, q.integer(4) != 0};
    if (!q.isNull(3)) r.total = static_cast<std::uint64_t>(q.integer(3));
    return r;
}

bool StorageRoutes::PieceUpload::admit() {
    session_ = load();
    if (!session_) {
        // A stranger's body is never read: the connection closes instead.
        s_.note(req_, 0, 404);
        sendJSON(res_, 404, json{{"error", "no such session"}});
        return false;
    }
    auto& session = *session_;
    range_ = parseContentRange(req_.get_header_value("Content-Range"));
    if (!range_ || (session.total && *session.total != range_->total))
        return refused(400, json{{"error", "bad Content-Range"}});
    if (!session.total) {
        std::lock_guard lock(s_.backend_.dbMutex());
        store::Statement(s_.backend_.database(),
                         "UPDATE storage_sessions SET total = ? WHERE key = ? AND total IS NULL",
                         store::Statement::kept)
            .bind(1, static_cast<std::int64_t>(range_->total))
            .bind(2, key_)
            .exec();
    }
    if (session.finalized) return refused(200, json{{"name", session.videoId}, {"size", session.committed}});
    if (range_->query) return refused308(session.committed);
    if (s_.takeFault(&StorageFaults::unavailable)) return refused(503, json{{"error", "unavailable"}});
    if (range_->first > session.committed) return refused308(session.committed);  // a gap: nothing is kept
    if (range_->last < session.committed) return refused308(session.committed);   // nothing new
    if (s_.takeFault(&StorageFaults::insufficientSpace)) return refused(507, json{{"error", "insufficient space"}});
    length_ = range_->last - range_->first + 1;
    if (req_.has_header("Content-Length") && req_.get_header_value("Content-Length") != std::to_string(length_))
        return refused(400, json{{"error", "body does not match Content-Range"}});
    return true;
}

void StorageRoutes::PieceUpload::run() {
    if (const int delay = s_.pieceDelayMs_.load(); delay > 0 && !req_.get_header_value("Content-Range").empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (!admit()) return;

    // The usual case: nobody else writes this session, and its bytes go
    // straight into place in the session's file under the session's lock.
    // Only bytes past those committed are written, and they count only once
    // committed below: a piece cut short, refused or lost in a crash leaves
    // bytes past the committed ones, which the next piece writes over.
    // While another request holds the session (a stalled client whose retry
    // this may be), the body goes to a file of its own with no lock held, so
    // a slow client holds up nobody, and is committed after it arrived.
    auto lock = s_.sessionLock(key_);
    std::unique_lock sessionGuard(*lock, std::try_to_lock);
    std::optional<TrimPastCommitted> trim;
    const bool inPlace = sessionGuard.owns_lock();
    if (inPlace) {
        session_ = load();
        if (!session_) return refuse(404, json{{"error", "no such session"}});
        if (session_->finalized) return refuse(200, json{{"name", session_->videoId}, {"size", session_->committed}});
        if (range_->first > session_->committed || range_->last < session_->committed)
            return answer308(session_->committed);
        trim.emplace(TrimPastCommitted{s_.folder_ / session_->file, session_->committed});
    }
    const auto incoming = inPlace ? s_.folder_ / session_->file : s_.folder_ / s_.uniqueName("piece-");
    const RemovePieceFile removeIncoming{inPlace ? std::filesystem::path() : incoming};
    if (!receive(incoming, inPlace)) return;

    // Commit under the session's own lock: only bytes beyond what the session
    // holds are written, at their place, never past the total.
    if (!inPlace) {
        sessionGuard.lock();
        session_ = load();
        if (!session_) return reply(404, json{{"error", "no such session"}});
        if (session_->finalized) return reply(200, json{{"name", session_->videoId}, {"size", session_->committed}});
        trim.emplace(TrimPastCommitted{s_.folder_ / session_->file, session_->committed});
    }
    const bool last = range_->last + 1 == range_->total;
    if (range_->first > session_->committed || range_->last < session_->committed ||
        (last && s_.takeFault(&StorageFaults::lie308OnLastPiece)))
        return reply308(session_->committed);
    std::uint64_t keep = range_->last + 1 - session_->committed;
    const bool drop = s_.takeFault(&StorageFaults::dropMidChunk);
    const bool partial = !drop && s_.takeFault(&StorageFaults::partialCommit);
    if (drop || partial) keep /= 2;
    if (!inPlace && !copyRange(incoming, session_->committed - range_->first, s_.folder_ / session_->file,
                               session_->committed, keep))
        return reply(507, json{{"error", "insufficient space"}});
    const std::uint64_t committed = session_->committed + keep;
    const PieceCommit outcome = commit(committed);
    if (outcome.unkept) return reply(507, json{{"error", "insufficient space"}});
    trim->size = committed;
    answer(outcome, committed, drop, last);
}

bool StorageRoutes::PieceUpload::receive(const std::filesystem::path& incoming, bool inPlace) {
    bool tooLong = false, writeFailed = false;
    {
        const int out = inPlace ? ::open(incoming.c_str(), O_WRONLY | O_CLOEXEC)
                                : ::open(incoming.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0) {
            refuse(507, json{{"error", "the storage cannot keep a file"}});
            return false;
        }
        // In place, the bytes before the committed ones are skipped.
        const std::uint64_t skip = inPlace ? session_->committed - range_->first : 0;
        const std::uint64_t base = inPlace ? range_->first : 0;
        BlockWriter writer(out, base + skip, s_.host_.blocks());
        const BodyEnd end = takeBody(reader_, length_, skip, writer, received_);
        tooLong = end == BodyEnd::tooLong;
        writeFailed = end == BodyEnd::writeFailed;
        if (::close(out) != 0) writeFailed = true;
    }
    if (writeFailed) {
        reply(507, json{{"error", "insufficient space"}});
        return false;
    }
    if (tooLong || received_ != length_) {
        s_.note(req_, received_, 400);
        if (tooLong) res_.set_header("Connection", "close");
        sendJSON(res_, 400, json{{"error", "body does not match Content-Range"}});
        return false;
    }
    return true;
}

StorageRoutes::PieceUpload::PieceCommit StorageRoutes::PieceUpload::commit(std::uint64_t committed) {
    PieceCommit outcome;
    // The commit and, for the last piece, the stored movie are kept
    // together or not at all.
    std::lock_guard dbLock(s_.backend_.dbMutex());
    store::Database& db = s_.backend_.database();
    bool ok = db.execute("BEGIN IMMEDIATE");
    ok = ok && store::Statement(db, "UPDATE storage_sessions SET committed = ?, touched = ? WHERE key = ?",
                                store::Statement::kept)
                   .bind(1, static_cast<std::int64_t>(committed))
                   .bind(2, routes::nowSeconds())
                   .bind(3, key_)
                   .exec();
    outcome.gone = ok && db.changes() == 0;  // dropped meanwhile
    if (ok && !outcome.gone && committed == range_->total) {
        // The movie of a video is stored once: a second session that
        // completes later does not replace it.
        ok = store::Statement(db,
                              "INSERT OR IGNORE INTO storage_videos(video_id, file, size)"
                              " SELECT ?1, ?2, ?3 WHERE EXISTS (SELECT 1 FROM videos WHERE id = ?1)")
                 .bind(1, session_->videoId)
                 .bind(2, session_->file)
                 .bind(3, static_cast<std::int64_t>(committed))
                 .exec();
        outcome.refused = ok && db.changes() == 0;
        outcome.finished = ok && !outcome.refused;
        if (outcome.refused)
            ok = store::Statement(db, "DELETE FROM storage_sessions WHERE key = ?").bind(1, key_).exec();
        else if (ok)
            ok = store::Statement(db, "UPDATE storage_sessions SET finalized = 1 WHERE key = ?").bind(1, key_).exec();
    }
    ok = ok && db.execute("COMMIT");
    if (!ok) {
        db.execute("ROLLBACK");
        outcome.unkept = true;
    }
    return outcome;
}

void StorageRoutes::PieceUpload::answer(const PieceCommit& outcome, std::uint64_t committed, bool drop, bool last) {
    if (outcome.gone) return reply(404, json{{"error", "no such session"}});
    if (outcome.refused) {
        std::error_code ec;
        std::filesystem::remove(s_.folder_ / session_->file, ec);
    }
    if (drop) {
        s_.note(req_, received_, -1);
        return dropConnection(res_);
    }
    if (outcome.refused) return reply(409, json{{"error", "this video is uploaded already"}});
    if (outcome.finished) return reply(200, json{{"name", session_->videoId}, {"size", committed}});
    if (!last && s_.takeFault(&StorageFaults::finishEarly)) return reply(200, json::object());
    reply308(committed);
}

std::string StorageRoutes::objectURL(const std::string& name) {
    return storageURL() + "/objects/" + name + "?signature=" + backend_.sign("objects/" + name);
}

void StorageRoutes::putObject(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
    const std::string name = req.matches[1];
    if (!backend_.verifySignature("objects/" + name, req.get_param_value("signature"))) {
        note(req, 0, 403);
        return sendJSON(res, 403, json{{"error", "this address is not signed for this object"}});
    }
    const auto file = folder_ / uniqueName("object-");
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) return sendJSON(res, 507, json{{"error", "the storage cannot keep a file"}});
    std::uint64_t received = 0;
    bool failed = false, whole = false;
    BlockWriter writer(out, 0, host_.blocks());
    if (GuardedServer::currentBody()) {
        const auto end = takeBody(reader, std::stoull(req.get_header_value("Content-Length")), 0, writer, received);
        whole = end == BodyEnd::whole;
        failed = end == BodyEnd::writeFailed;
    } else {
        whole = reader([&](const char* data, size_t n) {
            if (!writer.append(data, n)) return !(failed = true);
            received += n;
            return true;
        });
        if (whole && !failed && !writer.flush()) failed = true;
    }
    if (::close(out) != 0) failed = true;
    if (!whole || failed) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
        note(req, received, failed ? 507 : 400);
        return sendJSON(res, failed ? 507 : 400, json{{"error", "the object was not kept"}});
    }
    note(req, received, 200);
    sendJSON(res, 200, json{{"size", received}});
}

}  // namespace pm::localbackend
