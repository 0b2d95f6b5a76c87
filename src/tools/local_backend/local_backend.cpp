#include "tools/local_backend/local_backend.h"

#include "platform/errno_text.h"
#include "tools/local_backend/route_helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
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

LocalBackend::LocalBackend(Options options) : options_(std::move(options)), server_(options_.limits) {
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
        spdlog::error("[LocalBackend] cannot open the database {}",
                      options_.database.empty() ? ":memory:" : options_.database.string());
        return false;
    }
    // Every use holds dbMutex_; a busy database is waited for a little.
    db_.execute("PRAGMA busy_timeout=2000");
    if (!options_.database.empty()) db_.execute("PRAGMA synchronous=NORMAL");
    if (!db_.execute(kSchema)) {
        spdlog::error("[LocalBackend] cannot create the schema: {}", db_.lastError());
        return false;
    }
    // A link that signs a browser in is good for a short while only
    // (databases of earlier runs lack the column).
    store::Statement columns(db_, "SELECT 1 FROM pragma_table_info('custom_tokens') WHERE name = 'created'");
    if (!columns.step()) db_.execute("ALTER TABLE custom_tokens ADD COLUMN created REAL NOT NULL DEFAULT 0");
    return true;
}

bool LocalBackend::bind() {
    if (bound_) return true;
    // Only ever the loopback address; the port first, so that a backend that
    // cannot have its port leaves the database alone.
    port_ = bindLoopbackExclusively(server_, options_.port, &bindError_);
    if (port_ <= 0) return false;
    if (!openDatabase()) {
        bindError_ = "cannot open the database " + options_.database.string();
        server_.stop();
        return false;
    }
    bound_ = true;
    return true;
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

void LocalBackend::setSetting(const std::string& name, const std::string& value) {
    std::lock_guard lock(dbMutex_);
    if (!openDatabase()) return;
    store::Statement(db_, "INSERT OR REPLACE INTO backend_settings(name, value) VALUES(?,?)")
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
            setSetting("signing_key", *saved);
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
    store::Statement(db_, "INSERT OR IGNORE INTO accounts(email, firstName, lastName) VALUES(?,?,?)")
        .bind(1, email)
        .bind(2, firstName)
        .bind(3, lastName)
        .exec();
    store::Statement q(db_, "SELECT id, email, firstName, lastName FROM accounts WHERE email = ?");
    q.bind(1, email);
    Account a;
    if (q.step()) a = {q.integer(0), q.text(1), q.text(2), q.text(3)};
    return a;
}

std::string LocalBackend::issueSignInToken(const Account& account) {
    std::lock_guard lock(dbMutex_);
    const std::string token = newToken();
    store::Statement(db_, "INSERT INTO signin_tokens(token, account_id) VALUES(?,?)")
        .bind(1, token)
        .bind(2, account.id)
        .exec();
    return token;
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
    bool tooLarge = false, overBudget = false, unwritable = false;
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
    if (reader) {
        if (route && !route->options.spoolFolder.empty() && !req.is_multipart_form_data()) {
            spool.file = route->options.spoolFolder / ("incoming-" + newToken(16));
            spool.out = std::fopen(spool.file.c_str(), "wbx");
            if (!spool.out) return sendJSON(res, 507, json{{"error", "the body cannot be kept"}});
        }
        if (req.is_multipart_form_data()) {
            (*reader)(
                [&](const httplib::MultipartFormData& file) {
                    call.form.push_back({file.name, file.filename, file.content_type, {}});
                    return true;
                },
                [&](const char* data, size_t len) {
                    if (call.form.empty()) return true;
                    return take(data, len, &call.form.back().content);
                });
        } else {
            (*reader)([&](const char* data, size_t len) { return take(data, len, &call.body); });
        }
    }
    if (tooLarge) return sendJSON(res, 413, json{{"error", "the body is too large"}});
    if (overBudget) return sendJSON(res, 503, json{{"error", "busy; try again"}});
    if (unwritable) return sendJSON(res, 507, json{{"error", "the body cannot be kept"}});
    if (spool.out) {
        const bool flushed = std::fflush(spool.out) == 0;
        std::fclose(spool.out);
        spool.out = nullptr;
        if (!flushed) return sendJSON(res, 507, json{{"error", "the body cannot be kept"}});
        call.bodyFile = spool.file;
    }
    record(call);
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
    try {
        route->handler(call, res);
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
