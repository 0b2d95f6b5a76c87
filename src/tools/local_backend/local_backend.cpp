#include "tools/local_backend/local_backend.h"

#include "platform/errno_text.h"
#include "platform/utf8.h"
#include "tools/local_backend/form_reader.h"
#include "tools/local_backend/own_account.h"
#include "tools/local_backend/route_helpers.h"
#include "tools/local_backend/web_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace pm::localbackend {

using nlohmann::json;

using namespace routes;

namespace {

bool sameIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS accounts (id INTEGER PRIMARY KEY, email TEXT UNIQUE NOT NULL, firstName TEXT NOT NULL, lastName TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS signin_tokens (token TEXT PRIMARY KEY, account_id INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS devices (token TEXT PRIMARY KEY, device_id TEXT NOT NULL, account_id INTEGER NOT NULL, info TEXT, client_version TEXT, last_heartbeat REAL);
CREATE TABLE IF NOT EXISTS custom_tokens (token TEXT PRIMARY KEY, account_id INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS web_sessions (key TEXT PRIMARY KEY, account_id INTEGER NOT NULL, expires REAL NOT NULL);
CREATE TABLE IF NOT EXISTS events (id INTEGER PRIMARY KEY, account_id INTEGER, device_name TEXT, message TEXT, at REAL);
CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY, account_id INTEGER, description TEXT, attachment_name TEXT, attachment_size INTEGER);
CREATE TABLE IF NOT EXISTS videos (id TEXT PRIMARY KEY, account_id INTEGER NOT NULL, record TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS shares (id TEXT PRIMARY KEY, video_id TEXT NOT NULL, account_id INTEGER NOT NULL, record TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS backend_settings (name TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS events_by_account ON events(account_id, id);
CREATE INDEX IF NOT EXISTS messages_by_account ON messages(account_id, id);
CREATE INDEX IF NOT EXISTS videos_by_account ON videos(account_id);
CREATE INDEX IF NOT EXISTS shares_by_video ON shares(video_id);
CREATE INDEX IF NOT EXISTS signin_tokens_by_account ON signin_tokens(account_id);
CREATE INDEX IF NOT EXISTS custom_tokens_by_account ON custom_tokens(account_id);
CREATE INDEX IF NOT EXISTS devices_by_account ON devices(account_id);
)SQL";

// The addresses each share was sent to, indexed both ways (the share's
// record lists them too, for its information).
const char* kInvitationSchema = R"SQL(
CREATE TABLE share_emails (share_id TEXT NOT NULL, email TEXT NOT NULL, PRIMARY KEY (share_id, email)) WITHOUT ROWID;
CREATE INDEX share_emails_by_email ON share_emails(email);
INSERT OR IGNORE INTO share_emails(share_id, email)
  SELECT s.id, e.value FROM shares s, json_each(s.record, '$.sharedEmails') e WHERE e.type = 'text';
)SQL";

std::string toHex(const unsigned char* data, std::size_t size) {
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < size; ++i) {
        s.push_back(hex[data[i] >> 4]);
        s.push_back(hex[data[i] & 15]);
    }
    return s;
}

}  // namespace

std::optional<std::string> JournalEntry::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (sameIgnoringCase(k, name)) return v;
    return std::nullopt;
}

int bindLoopbackExclusively(httplib::Server& server, int port, std::string* error) {
    // SO_REUSEADDR alone: a port left in TIME_WAIT by an earlier run is taken
    // again at once, one that a live server listens on is refused.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    const int bound =
        port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound > 0) return bound;
    if (error) {
        // The server does not say why; a probe with the same options does.
        std::string reason = "cannot bind";
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        if (probe >= 0) {
            int yes = 1;
            setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<std::uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
                reason = errno == EADDRINUSE ? "the port is already in use by another program" : errnoText(errno);
            ::close(probe);
        }
        *error = "127.0.0.1:" + std::to_string(port) + ": " + reason;
    }
    return 0;
}

namespace {

bool formTextIsUTF8(const httplib::Request& req, const LocalBackend::Call& call) {
    // A field held only in part is refused by its route for its length. A
    // file's name is text (it is kept); its bytes are not, and no route
    // keeps a file's bytes as text.
    for (const auto& field : call.form)
        if (!utf8::isValid(field.name) || !utf8::isValid(field.filename) ||
            (field.filename.empty() && field.size == field.content.size() && !utf8::isValid(field.content)))
            return false;
    const std::string type = req.get_header_value("Content-Type");
    if (type.rfind("application/x-www-form-urlencoded", 0) != 0) return true;
    httplib::Params fields;
    httplib::detail::parse_query_text(call.body, fields);
    return std::all_of(fields.begin(), fields.end(),
                       [](const auto& f) { return utf8::isValid(f.first) && utf8::isValid(f.second); });
}

}  // namespace

LocalBackend::LocalBackend(Options options) : options_(std::move(options)), server_(blocks_, options_.limits) {
    // Idle connections end soon, so stopping never waits long for them.
    server_.set_keep_alive_timeout(1);
    server_.set_keep_alive_max_count(100);
    server_.set_read_timeout(5, 0);
    // Each route bounds its own body (RouteOptions::maxBody); this is the
    // largest any of them takes.
    server_.set_payload_max_length(std::size_t{64} * 1024 * 1024);
    // A request that throws is answered without the exception's text.
    server_.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
        spdlog::error("[LocalBackend] {} {} failed", req.method, req.path);
        sendJSON(res, 500, json{{"error", "internal error"}});
    });
    // The user's alone: another account's connection is closed unread
    // (own_account.h), and the user's browser serves no other site with it
    // (web_guard.h). The application's hand-over page, a file of the user's,
    // posts the web sign-in link without an origin of its own.
    server_.admitConnections = fromOwnAccount;
    guardForBrowsers(server_, [this] { return port_; }, {"/web/session"});
    installRoutes();
}

LocalBackend::~LocalBackend() {
    stop();
    // The workers serve with the routes, the journal and the database, which
    // go before the server does: a request still being served ends first.
    server_.shutdown();
    db_.close();
}

std::string LocalBackend::baseURL() const {
    if (!options_.publicBaseURL.empty()) return options_.publicBaseURL;
    return "http://127.0.0.1:" + std::to_string(port_);
}

bool LocalBackend::openDatabase() {
    if (db_.isOpen()) return true;
    // An empty path is a database in memory; a file takes write-ahead
    // logging, so that short write transactions do not block readers.
    if (!db_.open(options_.database)) {
        databaseError_ = "it cannot be opened";
        spdlog::error("[LocalBackend] cannot open the database {}",
                      options_.database.empty() ? ":memory:" : options_.database.string());
        return false;
    }
    // Every use holds dbMutex_; a busy database is waited for a little.
    db_.execute("PRAGMA busy_timeout=2000");
    if (!options_.database.empty()) db_.execute("PRAGMA synchronous=NORMAL");
    if (!db_.execute(kSchema)) {
        // Opened again at the next use: a database without its tables is
        // no open one.
        databaseError_ = db_.lastError();
        spdlog::error("[LocalBackend] cannot create the schema: {}", databaseError_);
        db_.close();
        return false;
    }
    // A token that signs a browser or the application in is good for a
    // short while only (databases of earlier runs lack the column).
    for (const char* table : {"custom_tokens", "signin_tokens"}) {
        store::Statement columns(
            db_, ("SELECT 1 FROM pragma_table_info('" + std::string(table) + "') WHERE name = 'created'").c_str());
        if (!columns.step())
            db_.execute(("ALTER TABLE " + std::string(table) + " ADD COLUMN created REAL NOT NULL DEFAULT 0").c_str());
    }
    // Databases of earlier runs have their invitations in the shares' records only.
    store::Statement invitations(db_, "SELECT 1 FROM sqlite_master WHERE name = 'share_emails'");
    if (!invitations.step() && !db_.transaction([this] { return db_.execute(kInvitationSchema); })) {
        spdlog::error("[LocalBackend] cannot index the invitations: {}", db_.lastError());
        return false;
    }
    return true;
}

bool LocalBackend::bind() {
    if (bound_) return true;
    // Only ever the loopback address; the port first, so that a backend that
    // cannot have its port leaves the database alone.
    port_ = bindLoopbackExclusively(server_, options_.port, &bindError_);
    if (port_ <= 0) return false;
    // On a full disk the database may lack the room to open (its journal
    // and shared-memory files): the reserve makes that room.
    bool opened = openDatabase();
    while (!opened && releaseSpaceReserve()) opened = openDatabase();
    if (!opened) {
        databaseFailed_ = true;
        bindError_ = "cannot open the database " + options_.database.string() + ": " + databaseError_;
        server_.stop();
        return false;
    }
    keepSpaceReserve();
    if (options_.ownChannel && !server_.openOwnChannel(port_, &channelError_))
        spdlog::info("[LocalBackend] no channel of the user's own beside the port: {}", channelError_);
    bound_ = true;
    return true;
}

std::filesystem::path LocalBackend::spaceReserveFile() const {
    if (options_.database.empty()) return {};
    return options_.database.parent_path() / "space-reserve";
}

void LocalBackend::keepSpaceReserve() {
    const auto file = spaceReserveFile();
    if (file.empty()) return;
    std::lock_guard lock(reserveMutex_);
    struct stat st {};
    const bool there = ::lstat(file.c_str(), &st) == 0;
    if (there && !S_ISREG(st.st_mode)) return;
    if (there && static_cast<std::uint64_t>(st.st_size) >= kSpaceReserveBytes) {
        reserveWhole_ = true;
        return;
    }
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    const off_t before = there ? st.st_size : 0;
    // Blocks of its own, not a hole: the room is taken now. Without room
    // for all of it, what it holds stays and nothing more is taken.
    const bool made = ::posix_fallocate(fd, 0, static_cast<off_t>(kSpaceReserveBytes)) == 0;
    if (!made && ::ftruncate(fd, before) != 0) spdlog::warn("[LocalBackend] the reserved room cannot be put back");
    ::close(fd);
    reserveWhole_ = made;
    if (!made && before == 0) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
    }
}

bool LocalBackend::releaseSpaceReserve() {
    const auto file = spaceReserveFile();
    if (file.empty()) return false;
    std::lock_guard lock(reserveMutex_);
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    reserveWhole_ = false;
    // A step at a time: what the write does not need stays reserved, out of
    // reach of other writers on the disk.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kSpaceReserveStep) {
        if (::truncate(file.c_str(), static_cast<off_t>(size - kSpaceReserveStep)) != 0) return false;
    } else if (::unlink(file.c_str()) != 0) {
        return false;
    }
    spdlog::warn("[LocalBackend] the disk of {} is full: {} bytes of its reserved room are used",
                 options_.database.string(), std::min(size, kSpaceReserveStep));
    return true;
}

void LocalBackend::withSpaceReserve(const std::function<void()>& write) {
    for (;;) {
        try {
            write();
            break;
        } catch (const NotKept& e) {
            if (!e.writeFailed || !releaseSpaceReserve()) throw;
        }
    }
    // What the write did not take is reserved again at once.
    keepSpaceReserve();
}

bool LocalBackend::start() {
    if (!bind()) return false;
    {
        std::lock_guard lock(journalMutex_);
        stopping_ = false;
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

bool LocalBackend::listenBlocking() {
    if (!bind()) return false;
    return server_.listen_after_bind();
}

void LocalBackend::stop() {
    {
        std::lock_guard lock(journalMutex_);
        stopping_ = true;
    }
    faultWait_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

std::vector<JournalEntry> LocalBackend::journal() const {
    std::lock_guard lock(journalMutex_);
    return journal_;
}

std::vector<JournalEntry> LocalBackend::journal(const std::string& method, const std::string& path) const {
    std::vector<JournalEntry> out;
    for (auto& e : journal())
        if (e.method == method && e.path == path) out.push_back(e);
    return out;
}

void LocalBackend::clearJournal() {
    std::lock_guard lock(journalMutex_);
    journal_.clear();
    journalBytes_ = 0;
}

void LocalBackend::setFault(const std::string& method, const std::string& pathPattern, Fault fault) {
    std::lock_guard lock(journalMutex_);
    faults_.push_back({method, std::regex(pathPattern), std::move(fault)});
}

void LocalBackend::clearFaults() {
    std::lock_guard lock(journalMutex_);
    faults_.clear();
}

std::string LocalBackend::newToken(std::size_t bytes) {
    std::vector<unsigned char> b(bytes);
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        // Never hand out a predictable secret.
        spdlog::critical("[LocalBackend] the random generator failed");
        std::abort();
    }
    return toHex(b.data(), b.size());
}

std::optional<std::string> LocalBackend::setting(const std::string& name) {
    std::lock_guard lock(dbMutex_);
    if (!openDatabase()) return std::nullopt;
    store::Statement q(db_, "SELECT value FROM backend_settings WHERE name = ?", store::Statement::kept);
    q.bind(1, name);
    if (!q.step()) return std::nullopt;
    return q.text(0);
}

bool LocalBackend::setSetting(const std::string& name, const std::string& value) {
    std::lock_guard lock(dbMutex_);
    if (!openDatabase()) return false;
    return store::Statement(db_, "INSERT OR REPLACE INTO backend_settings(name, value) VALUES(?,?)")
        .bind(1, name)
        .bind(2, value)
        .exec();
}

std::string LocalBackend::sign(const std::string& resource) {
    std::string key;
    {
        std::lock_guard lock(dbMutex_);
        auto saved = setting("signing_key");
        if (!saved) {
            saved = newToken(32);
            kept(setSetting("signing_key", *saved));  // signatures must hold after a restart
        }
        key = *saved;
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(resource.data()), resource.size(), mac, &size);
    return toHex(mac, size);
}

bool LocalBackend::verifySignature(const std::string& resource, const std::string& signature) {
    const std::string expected = sign(resource);
    return signature.size() == expected.size() &&
           CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) == 0;
}

Account LocalBackend::ensureAccount(const std::string& email, const std::string& firstName,
                                    const std::string& lastName) {
    std::lock_guard lock(dbMutex_);
    openDatabase();
    // A bounded number of accounts; those there sign in as before.
    store::Statement known(db_, "SELECT 1 FROM accounts WHERE email = ?");
    known.bind(1, email);
    store::Statement all(db_, "SELECT COUNT(*) FROM accounts");
    if (!known.step() && all.step() && all.integer(0) >= kMaxAccounts)
        throw NotKept("this backend keeps no more accounts");
    kept(store::Statement(db_, "INSERT OR IGNORE INTO accounts(email, firstName, lastName) VALUES(?,?,?)")
             .bind(1, email)
             .bind(2, firstName)
             .bind(3, lastName)
             .exec());
    store::Statement q(db_, "SELECT id, email, firstName, lastName FROM accounts WHERE email = ?");
    q.bind(1, email);
    Account a;
    if (q.step()) a = {q.integer(0), q.text(1), q.text(2), q.text(3)};
    return a;
}

std::string LocalBackend::issueSignInToken(const Account& account) {
    std::lock_guard lock(dbMutex_);
    const std::string token = newToken();
    kept(store::Statement(db_, "INSERT INTO signin_tokens(token, account_id, created) VALUES(?,?,?)")
             .bind(1, token)
             .bind(2, account.id)
             .bind(3, nowSeconds())
             .exec());
    keepNewest("signin_tokens", account.id, kTokensPerAccount);
    return token;
}

void LocalBackend::keepNewest(const char* table, std::int64_t account, std::int64_t count) {
    std::lock_guard lock(dbMutex_);
    const std::string t = table;
    store::Statement(db_, "DELETE FROM " + t + " WHERE account_id = ?1 AND rowid NOT IN (SELECT rowid FROM " + t +
                              " WHERE account_id = ?1 ORDER BY rowid DESC LIMIT ?2)")
        .bind(1, account)
        .bind(2, count)
        .exec();
}

std::string LocalBackend::issueSignInToken() { return issueSignInToken(ensureAccount(kDefaultEmail, "Local", "User")); }

std::optional<Account> LocalBackend::accountForDeviceToken(const std::string& token) {
    std::lock_guard lock(dbMutex_);
    store::Statement q(db_,
                       "SELECT a.id, a.email, a.firstName, a.lastName FROM devices d JOIN accounts a ON a.id = "
                       "d.account_id WHERE d.token = ?");
    q.bind(1, token);
    if (!q.step()) return std::nullopt;
    return Account{q.integer(0), q.text(1), q.text(2), q.text(3)};
}

std::optional<std::string> LocalBackend::deviceIdForToken(const std::string& token) {
    std::lock_guard lock(dbMutex_);
    store::Statement q(db_, "SELECT device_id FROM devices WHERE token = ?");
    q.bind(1, token);
    if (!q.step()) return std::nullopt;
    return q.text(0);
}

void LocalBackend::addVideos(const Account& owner, const std::vector<nlohmann::json>& records) {
    std::lock_guard lock(dbMutex_);
    db_.execute("BEGIN");
    for (const auto& record : records) {
        if (!record.is_object() || !record.contains("videoId") || !record["videoId"].is_string()) continue;
        store::Statement(db_, "INSERT OR REPLACE INTO videos(id, account_id, record) VALUES(?,?,?)")
            .bind(1, record["videoId"].get<std::string>())
            .bind(2, owner.id)
            .bind(3, record.dump())
            .exec();
    }
    db_.execute("COMMIT");
}

void LocalBackend::shareVideo(const Account& owner, const std::string& videoId,
                              const std::vector<std::string>& emails) {
    json record{{"shareId", newToken(10)}, {"videoId", videoId}, {"status", "active"}, {"sharedEmails", emails}};
    std::lock_guard lock(dbMutex_);
    store::Statement(db_, "INSERT INTO shares(id, video_id, account_id, record) VALUES(?,?,?,?)")
        .bind(1, record["shareId"].get<std::string>())
        .bind(2, videoId)
        .bind(3, owner.id)
        .bind(4, record.dump())
        .exec();
    for (const auto& email : emails)
        store::Statement(db_, "INSERT OR IGNORE INTO share_emails(share_id, email) VALUES(?,?)")
            .bind(1, record["shareId"].get<std::string>())
            .bind(2, email)
            .exec();
}

std::int64_t LocalBackend::count(const std::string& table) {
    static const std::vector<std::string> allowed{"accounts", "signin_tokens", "devices", "custom_tokens",
                                                  "events",   "messages",      "videos",  "shares"};
    if (std::find(allowed.begin(), allowed.end(), table) == allowed.end()) return -1;
    std::lock_guard lock(dbMutex_);
    store::Statement q(db_, ("SELECT COUNT(*) FROM " + table).c_str());
    return q.step() ? q.integer(0) : -1;
}

void LocalBackend::addRoute(const std::string& method, const std::string& pathPattern, RouteHandler handler,
                            RouteOptions options) {
    Route route{method, std::regex(pathPattern), std::move(handler), std::move(options)};
    std::unique_lock lock(routesMutex_);
    routes_.push_back(std::move(route));
}

void LocalBackend::addRoute(const std::string& method, const std::string& pathPattern, RouteHandler handler) {
    addRoute(method, pathPattern, std::move(handler), RouteOptions{});
}

void LocalBackend::onVideoDeleted(std::function<void(const std::string&)> listener) {
    videoDeletedListeners_.push_back(std::move(listener));
}

void LocalBackend::record(const Call& call) {
    if (!options_.journal) return;
    JournalEntry e;
    e.method = call.request.method;
    e.path = call.request.path;
    e.query = {call.request.params.begin(), call.request.params.end()};
    for (const auto& [k, v] : call.request.headers) e.headers.emplace_back(k, v);
    e.body = call.body.substr(0, options_.journalMaxBodyBytes);
    e.formFields = call.form;
    for (auto& f : e.formFields) f.content.resize(std::min(f.content.size(), options_.journalMaxBodyBytes));
    auto size = [](const JournalEntry& x) {
        std::size_t n = x.body.size();
        for (const auto& f : x.formFields) n += f.content.size();
        return n;
    };
    std::lock_guard lock(journalMutex_);
    journalBytes_ += size(e);
    journal_.push_back(std::move(e));
    // The oldest entries go first.
    std::size_t drop = 0;
    std::size_t bytes = journalBytes_;
    while (drop + 1 < journal_.size() &&
           (journal_.size() - drop > options_.journalMaxEntries || bytes > options_.journalMaxTotalBytes))
        bytes -= size(journal_[drop++]);
    if (drop) {
        journal_.erase(journal_.begin(), journal_.begin() + static_cast<std::ptrdiff_t>(drop));
        journalBytes_ = bytes;
    }
}

void LocalBackend::waitFault(int delayMs) {
    if (delayMs <= 0) return;
    std::unique_lock lock(journalMutex_);
    faultWait_.wait_for(lock, std::chrono::milliseconds(delayMs), [this] { return stopping_; });
}

bool LocalBackend::applyFault(const httplib::Request& req, httplib::Response& res, std::optional<Fault>& held) {
    std::optional<Fault> hit;
    {
        std::lock_guard lock(journalMutex_);
        for (auto& rule : faults_) {
            if (rule.method != req.method || !std::regex_match(req.path, rule.path) || rule.fault.times == 0) continue;
            if (rule.fault.times > 0) --rule.fault.times;
            hit = rule.fault;
            break;
        }
    }
    if (!hit) return false;
    if (hit->holdReply) {
        held = hit;
        return false;
    }
    waitFault(hit->delayMs);
    if (hit->dropConnection) {
        // Announce a body and never send it: the connection closes mid-reply.
        res.status = 200;
        res.set_content_provider(1024, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
        return true;
    }
    res.status = hit->status;
    if (!hit->body.empty()) res.set_content(hit->body, hit->contentType);
    return true;
}

const LocalBackend::Route* LocalBackend::findRoute(const std::string& method, const std::string& path,
                                                   std::smatch& match) const {
    std::shared_lock lock(routesMutex_);
    for (const auto& route : routes_)
        if (route.method == method && std::regex_match(path, match, route.path)) return &route;
    return nullptr;
}

namespace {

// A body of known length, read here straight from the connection into
// `sink` (false: stop reading); whole only when every byte of it came.
template <typename Sink>
bool readDeclaredBody(RequestBody& body, std::uint64_t length, Sink& sink) {
    std::vector<char> buffer(std::min<std::uint64_t>(length, std::uint64_t{64} * 1024));
    for (std::uint64_t got = 0; got < length;) {
        const long n = body.readInto(buffer.data(), std::min<std::uint64_t>(buffer.size(), length - got));
        if (n <= 0) return false;
        got += static_cast<std::uint64_t>(n);
        if (!sink(buffer.data(), static_cast<std::size_t>(n))) break;
    }
    return true;
}

}  // namespace

bool LocalBackend::admitted(const Route* route, const httplib::Request& req, httplib::Response& res) {
    if (route && route->options.admit) return route->options.admit(req, res);
    // Every "/v1/" route but the one that registers a device (it takes a
    // sign-in token and checks it itself) is for signed-in devices.
    static const std::regex registration(R"(/v1/devices/[^/]+)");
    if (req.path.rfind("/v1/", 0) != 0) return true;
    if (req.method == "POST" && std::regex_match(req.path, registration)) return true;
    return requireAccount(req, res).has_value();
}

void LocalBackend::serve(const std::string& method, const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader* reader) {
    Call call{req, {}, {}, {}, {}};
    const Route* route = findRoute(method, req.path, call.match);
    // The credential and the declared size are checked before a byte of the
    // body is read; a refused body is never read (the connection closes).
    if (!admitted(route, req, res)) return record(call);
    const std::size_t limit = !route                   ? kDefaultBodyLimit
                              : route->options.maxBody ? route->options.maxBody
                                                       : options_.routeBodyLimit;
    const std::string declared = req.get_header_value("Content-Length");
    if (!declared.empty() && (declared.size() > 19 || std::stoull(declared) > limit)) {
        record(call);
        return sendJSON(res, 413, json{{"error", "the body is too large"}});
    }
    // A form's parts are bounded by its declared length: one without is refused.
    if (reader && req.is_multipart_form_data() && declared.empty()) {
        record(call);
        return sendJSON(res, 411, json{{"error", "a form needs its Content-Length"}});
    }
    struct Spool {
        std::filesystem::path file;
        std::FILE* out = nullptr;
        ~Spool() {
            if (out) std::fclose(out);
            std::error_code ec;
            if (!file.empty()) std::filesystem::remove(file, ec);
        }
    } spool;
    // Bodies in memory count against one budget over all requests.
    struct Held {
        std::atomic<std::size_t>& total;
        std::size_t bytes = 0;
        bool take(std::size_t n) {
            if (total.fetch_add(n) + n > kBodyMemoryBudget) {
                total.fetch_sub(n);
                return false;
            }
            bytes += n;
            return true;
        }
        ~Held() { total.fetch_sub(bytes); }
    } held{bodyBytesInMemory_};
    std::size_t received = 0;
    bool tooLarge = false, overBudget = false, unwritable = false, whole = true;
    auto take = [&](const char* data, size_t n, std::string* into) {
        if (received + n > limit) return !(tooLarge = true);
        received += n;
        if (spool.out) {
            if (std::fwrite(data, 1, n, spool.out) != n) return !(unwritable = true);
            return true;
        }
        if (!held.take(n)) return !(overBudget = true);
        into->append(data, n);
        return true;
    };
    // A form is read by our own reader, which holds each field only up to
    // what the route keeps of it.
    std::optional<FormReader> form;
    if (reader && req.is_multipart_form_data()) {
        const auto boundary = FormReader::boundaryOf(req.get_header_value("Content-Type"));
        if (!boundary) {
            record(call);
            return sendJSON(res, 400, json{{"error", "a form needs its boundary"}});
        }
        const std::size_t fieldBytes = route && route->options.maxFieldBytes ? route->options.maxFieldBytes : limit;
        form.emplace(*boundary, fieldBytes);
    }
    bool badForm = false;
    std::size_t formHeld = 0;
    auto sink = [&](const char* data, size_t n) {
        if (!form) return take(data, n, &call.body);
        if (received + n > limit) return !(tooLarge = true);
        received += n;
        if (!form->feed(data, n)) return !(badForm = true);
        std::size_t nowHeld = 0;
        for (const auto& part : form->parts()) nowHeld += part.content.size();
        if (nowHeld > formHeld && !held.take(nowHeld - formHeld)) return !(overBudget = true);
        formHeld = nowHeld;
        return true;
    };
    if (reader) {
        if (route && !route->options.spoolFolder.empty() && !form) {
            spool.file = route->options.spoolFolder / ("incoming-" + newToken(16));
            spool.out = std::fopen(spool.file.c_str(), "wbx");
            if (!spool.out) return sendJSON(res, 507, json{{"error", "the body cannot be kept"}});
        }
        if (RequestBody* body = GuardedServer::currentBody(); body && !declared.empty()) {
            whole = readDeclaredBody(*body, std::stoull(declared), sink);
        } else if (form) {
            // cpp-httplib's own form reader is never used.
            record(call);
            return sendJSON(res, 411, json{{"error", "a form needs its Content-Length"}});
        } else {
            whole = (*reader)(sink);
        }
    }
    if (tooLarge) return sendJSON(res, 413, json{{"error", "the body is too large"}});
    if (overBudget) return sendJSON(res, 503, json{{"error", "busy; try again"}});
    if (unwritable) return sendJSON(res, 507, json{{"error", "the body cannot be kept"}});
    // A body that did not arrive whole changes nothing: the route never sees it.
    if (!whole) return sendJSON(res, 400, json{{"error", "the body did not arrive whole"}});
    if (badForm || (form && !form->finished())) return sendJSON(res, 400, json{{"error", "the form is not whole"}});
    if (form)
        for (const auto& part : form->parts())
            call.form.push_back({part.name, part.filename, part.contentType, part.content, part.size});
    // A form's text (an e-mail, a name) is kept and handed to others as it
    // came, and the lists that carry it are JSON: text that is not UTF-8 is
    // refused here, before any route keeps it. A file's bytes are no text.
    if (!formTextIsUTF8(req, call)) {
        record(call);
        return sendJSON(res, 400, json{{"error", "a form field is not UTF-8 text"}});
    }
    if (spool.out) {
        const bool flushed = std::fflush(spool.out) == 0;
        std::fclose(spool.out);
        spool.out = nullptr;
        if (!flushed) return sendJSON(res, 507, json{{"error", "the body cannot be kept"}});
        call.bodyFile = spool.file;
    }
    record(call);
    answer(method, route, call, res);
}

// A fault asked for the request, else the route's own answer (404 without a
// route); a route that throws answers as the backend's errors do.
void LocalBackend::answer(const std::string& method, const Route* route, const Call& call, httplib::Response& res) {
    const httplib::Request& req = call.request;
    std::optional<Fault> heldReply;
    if (applyFault(call.request, res, heldReply)) return;
    struct Hold {
        LocalBackend& backend;
        const std::optional<Fault>& fault;
        ~Hold() {
            if (fault) backend.waitFault(fault->delayMs);
        }
    } hold{*this, heldReply};
    if (!route) {
        res.status = 404;
        res.set_content(json{{"error", "not found"}}.dump(), "application/json");
        return;
    }
    // The reserve given up is made again as soon as the disk has the room.
    struct Remake {
        LocalBackend& backend;
        ~Remake() {
            if (!backend.reserveWhole_) backend.keepSpaceReserve();
        }
    } remake{*this};
    try {
        route->handler(call, res);
    } catch (const NotKept& e) {
        // The database did not keep a write (its disk is full, or what is
        // asked is beyond what the backend keeps): nothing is reported done.
        res.headers.clear();
        sendJSON(res, 507, json{{"error", e.what()}});
    } catch (const json::exception&) {
        // A value of another type than the route takes ("deviceName": 5).
        res.headers.clear();
        sendError(res, 400, 2000);
    } catch (const std::exception& e) {
        spdlog::error("[LocalBackend] {} {}: {}", method, req.path, e.what());
        res.headers.clear();
        sendJSON(res, 500, json{{"error", "internal error"}});
    }
}

std::optional<Account> LocalBackend::requireAccount(const httplib::Request& req, httplib::Response& res) {
    const std::string auth = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    std::optional<Account> account;
    if (auth.rfind(prefix, 0) == 0) account = accountForDeviceToken(auth.substr(prefix.size()));
    if (!account) sendError(res, 401, 1003);
    return account;
}

void LocalBackend::installRoutes() {
    auto withBody = [this](const std::string& method) {
        return [this, method](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) { serve(method, req, res, &reader); };
    };
    server_.Post(R"(.*)", withBody("POST"));
    server_.Put(R"(.*)", withBody("PUT"));
    server_.Patch(R"(.*)", withBody("PATCH"));
    server_.Delete(R"(.*)", withBody("DELETE"));
    // A GET's body is never read.
    server_.Get(R"(.*)",
                [this](const httplib::Request& req, httplib::Response& res) { serve("GET", req, res, nullptr); });

    installAccountRoutes();
    installVideoRoutes();
}

}  // namespace pm::localbackend
