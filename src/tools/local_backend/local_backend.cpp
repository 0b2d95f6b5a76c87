#include "tools/local_backend/local_backend.h"

#include "tools/local_backend/help_pages.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace pm::localbackend {

using nlohmann::json;

namespace {

bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// "yyyy-MM-dd'T'HH:mm:ss.SSSZ" in UTC, as the backend writes dates.
std::string isoNow() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d+0000", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void sendJSON(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void sendError(httplib::Response& res, int status, int errorCode) {
    sendJSON(res, status, json{{"errorCode", errorCode}});
}

std::string htmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS accounts (id INTEGER PRIMARY KEY, email TEXT UNIQUE NOT NULL, firstName TEXT NOT NULL, lastName TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS signin_tokens (token TEXT PRIMARY KEY, account_id INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS devices (token TEXT PRIMARY KEY, device_id TEXT NOT NULL, account_id INTEGER NOT NULL, info TEXT, client_version TEXT, last_heartbeat REAL);
CREATE TABLE IF NOT EXISTS custom_tokens (token TEXT PRIMARY KEY, account_id INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0);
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

const std::string kDefaultEmail = "me@localhost";

}  // namespace

std::optional<std::string> JournalEntry::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

int bindLoopbackExclusively(httplib::Server& server, int port, std::string* error) {
    // SO_REUSEADDR alone: a port left in TIME_WAIT by an earlier run is taken
    // again at once, one that a live server listens on is refused.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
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
                reason = errno == EADDRINUSE ? "the port is already in use by another program" : std::strerror(errno);
            ::close(probe);
        }
        *error = "127.0.0.1:" + std::to_string(port) + ": " + reason;
    }
    return 0;
}

LocalBackend::LocalBackend(Options options) : options_(std::move(options)) {
    // Idle connections end soon, so stopping never waits long for them.
    server_.set_keep_alive_timeout(1);
    server_.set_keep_alive_max_count(1);
    server_.set_read_timeout(5, 0);
    server_.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    // Bodies are kept whole for the routes: none of them takes a file this large.
    server_.set_payload_max_length(64 * 1024 * 1024);
    installRoutes();
}

LocalBackend::~LocalBackend() {
    stop();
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
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

bool LocalBackend::listenBlocking() {
    if (!bind()) return false;
    return server_.listen_after_bind();
}

void LocalBackend::stop() {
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
    store::Statement q(db_, "SELECT value FROM backend_settings WHERE name = ?");
    q.bind(1, name);
    if (!q.step()) return std::nullopt;
    return q.text(0);
}

void LocalBackend::setSetting(const std::string& name, const std::string& value) {
    std::lock_guard lock(dbMutex_);
    if (!openDatabase()) return;
    store::Statement(db_, "INSERT OR REPLACE INTO backend_settings(name, value) VALUES(?,?)").bind(1, name).bind(2, value).exec();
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
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(resource.data()),
         resource.size(), mac, &size);
    return toHex(mac, size);
}

bool LocalBackend::verifySignature(const std::string& resource, const std::string& signature) {
    const std::string expected = sign(resource);
    return signature.size() == expected.size() && CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) == 0;
}

Account LocalBackend::ensureAccount(const std::string& email, const std::string& firstName, const std::string& lastName) {
    std::lock_guard lock(dbMutex_);
    openDatabase();
    store::Statement(db_, "INSERT OR IGNORE INTO accounts(email, firstName, lastName) VALUES(?,?,?)")
        .bind(1, email).bind(2, firstName).bind(3, lastName).exec();
    store::Statement q(db_, "SELECT id, email, firstName, lastName FROM accounts WHERE email = ?");
    q.bind(1, email);
    Account a;
    if (q.step()) a = {q.integer(0), q.text(1), q.text(2), q.text(3)};
    return a;
}

std::string LocalBackend::issueSignInToken(const Account& account) {
    std::lock_guard lock(dbMutex_);
    const std::string token = newToken();
    store::Statement(db_, "INSERT INTO signin_tokens(token, account_id) VALUES(?,?)").bind(1, token).bind(2, account.id).exec();
    return token;
}

std::string LocalBackend::issueSignInToken() { return issueSignInToken(ensureAccount(kDefaultEmail, "Local", "User")); }

std::optional<Account> LocalBackend::accountForDeviceToken(const std::string& token) {
    std::lock_guard lock(dbMutex_);
    store::Statement q(db_, "SELECT a.id, a.email, a.firstName, a.lastName FROM devices d JOIN accounts a ON a.id = d.account_id WHERE d.token = ?");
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

void LocalBackend::shareVideo(const Account& owner, const std::string& videoId, const std::vector<std::string>& emails) {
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
                                                  "events", "messages", "videos", "shares"};
    if (std::find(allowed.begin(), allowed.end(), table) == allowed.end()) return -1;
    std::lock_guard lock(dbMutex_);
    store::Statement q(db_, ("SELECT COUNT(*) FROM " + table).c_str());
    return q.step() ? q.integer(0) : -1;
}

void LocalBackend::addRoute(const std::string& method, const std::string& pathPattern, RouteHandler handler) {
    routes_.push_back({method, std::regex(pathPattern), std::move(handler)});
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

bool LocalBackend::applyFault(const httplib::Request& req, httplib::Response& res) {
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
    if (hit->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hit->delayMs));
    if (hit->dropConnection) {
        // Announce a body and never send it: the connection closes mid-reply.
        res.status = 200;
        res.set_content_provider(1024, "application/json",
                                 [](size_t, size_t, httplib::DataSink&) { return false; });
        return true;
    }
    res.status = hit->status;
    if (!hit->body.empty()) res.set_content(hit->body, hit->contentType);
    return true;
}

void LocalBackend::dispatch(const std::string& method, Call& call, httplib::Response& res) {
    record(call);
    if (applyFault(call.request, res)) return;
    for (const auto& route : routes_) {
        if (route.method != method) continue;
        if (std::regex_match(call.request.path, call.match, route.path)) {
            route.handler(call, res);
            return;
        }
    }
    res.status = 404;
    res.set_content(json{{"error", "not found"}}.dump(), "application/json");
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
        return [this, method](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
            Call call{req, {}, {}, {}};
            if (req.is_multipart_form_data()) {
                reader(
                    [&](const httplib::MultipartFormData& file) {
                        call.form.push_back({file.name, file.filename, file.content_type, {}});
                        return true;
                    },
                    [&](const char* data, size_t len) {
                        if (!call.form.empty()) call.form.back().content.append(data, len);
                        return true;
                    });
            } else {
                reader([&](const char* data, size_t len) {
                    call.body.append(data, len);
                    return true;
                });
            }
            dispatch(method, call, res);
        };
    };
    server_.Post(R"(.*)", withBody("POST"));
    server_.Put(R"(.*)", withBody("PUT"));
    server_.Patch(R"(.*)", withBody("PATCH"));
    server_.Get(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
        Call call{req, req.body, {}, {}};
        dispatch("GET", call, res);
    });
    server_.Delete(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
        Call call{req, req.body, {}, {}};
        dispatch("DELETE", call, res);
    });

    // --- The web application's sign-in page --------------------------------
    addRoute("GET", R"(/login)", [this](const Call& c, httplib::Response& res) {
        if (c.request.has_param("customToken")) {
            std::lock_guard lock(dbMutex_);
            store::Statement q(db_, "SELECT a.email FROM custom_tokens t JOIN accounts a ON a.id = t.account_id WHERE t.token = ? AND t.used = 0");
            q.bind(1, c.request.get_param_value("customToken"));
            const bool ok = q.step();
            const std::string email = ok ? q.text(0) : "";
            if (ok) store::Statement(db_, "UPDATE custom_tokens SET used = 1 WHERE token = ?").bind(1, c.request.get_param_value("customToken")).exec();
            res.set_content("<!doctype html><html><head><meta charset=\"utf-8\"><title>Pelmarot</title></head><body><h1>" +
                                std::string(ok ? "Signed in as " + htmlEscape(email) : "This link has expired") +
                                "</h1></body></html>",
                            "text/html; charset=utf-8");
            res.status = ok ? 200 : 403;
            return;
        }
        res.set_content(R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Sign in to Pelmarot</title>
<style>body{font-family:sans-serif;max-width:28em;margin:4em auto}label{display:block;margin:.6em 0}input{width:100%}</style>
</head><body>
<h1>Sign in to Pelmarot</h1>
<p>This local backend keeps its account on this computer.</p>
<form method="post" action="/login">
<label>E-mail <input name="email" value="me@localhost"></label>
<label>First name <input name="firstName" value="Local"></label>
<label>Last name <input name="lastName" value="User"></label>
<button type="submit">Sign in to the Pelmarot application</button>
</form></body></html>)HTML",
                        "text/html; charset=utf-8");
    });
    addRoute("POST", R"(/login)", [this](const Call& c, httplib::Response& res) {
        httplib::Params form;
        httplib::detail::parse_query_text(c.body, form);
        auto field = [&form](const char* k, const std::string& d) {
            auto it = form.find(k);
            return it == form.end() || it->second.empty() ? d : it->second;
        };
        const Account a = ensureAccount(field("email", kDefaultEmail), field("firstName", "Local"), field("lastName", "User"));
        // The application takes the path "/login" (the host is ignored).
        const std::string target = "pelmarot://app/login?token=" + issueSignInToken(a);
        res.status = 303;
        res.set_header("Location", target);
        res.set_content("<!doctype html><html><body><p><a href=\"" + htmlEscape(target) +
                            "\">Open Pelmarot</a></p></body></html>",
                        "text/html; charset=utf-8");
    });

    // --- The web site's help pages ---------------------------------------------
    addRoute("GET", R"(/(faqs|help/[a-z-]+)/?)", [](const Call& c, httplib::Response& res) {
        const auto page = helpPage(c.request.path);
        if (!page) return sendError(res, 404, 2000);
        res.set_content(*page, "text/html; charset=utf-8");
    });

    // --- Devices and the account ---------------------------------------------
    addRoute("POST", R"(/v1/devices/([^/]+))", [this](const Call& c, httplib::Response& res) {
        const std::string auth = c.request.get_header_value("Authorization");
        const std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
        auto info = json::parse(c.body, nullptr, false);
        if (info.is_discarded() || !info.is_object()) return sendError(res, 400, 2000);
        std::lock_guard lock(dbMutex_);
        store::Statement q(db_, "SELECT account_id FROM signin_tokens WHERE token = ? AND used = 0");
        q.bind(1, token);
        if (!q.step()) return sendError(res, 403, 1004);  // unknown or already used
        const std::int64_t account = q.integer(0);
        store::Statement(db_, "UPDATE signin_tokens SET used = 1 WHERE token = ?").bind(1, token).exec();
        const std::string deviceToken = newToken();
        store::Statement(db_, "INSERT INTO devices(token, device_id, account_id, info) VALUES(?,?,?,?)")
            .bind(1, deviceToken).bind(2, c.capture(1)).bind(3, account).bind(4, info.dump()).exec();
        sendJSON(res, 200, json{{"token", deviceToken}});
    });
    addRoute("GET", R"(/v1/user)", [this](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        sendJSON(res, 200, json{{"email", a->email}, {"firstName", a->firstName}, {"lastName", a->lastName}});
    });
    addRoute("POST", R"(/v1/devices/([^/]+)/customToken)", [this](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        const auto device = deviceIdForToken(c.request.get_header_value("Authorization").substr(7));
        if (!device || *device != c.capture(1)) return sendError(res, 403, 1004);
        std::lock_guard lock(dbMutex_);
        const std::string token = newToken();
        store::Statement(db_, "INSERT INTO custom_tokens(token, account_id) VALUES(?,?)").bind(1, token).bind(2, a->id).exec();
        sendJSON(res, 200, json{{"token", token}});
    });
    addRoute("POST", R"(/v1/heartbeat)", [this](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        auto body = json::parse(c.body, nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("clientVersion") || !body["clientVersion"].is_string())
            return sendError(res, 400, 2000);
        std::lock_guard lock(dbMutex_);
        store::Statement(db_, "UPDATE devices SET client_version = ?, last_heartbeat = ? WHERE token = ?")
            .bind(1, body["clientVersion"].get<std::string>()).bind(2, nowSeconds())
            .bind(3, c.request.get_header_value("Authorization").substr(7)).exec();
        sendJSON(res, 200, json::object());
    });
    addRoute("POST", R"(/v1/events)", [this](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        auto body = json::parse(c.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) return sendError(res, 400, 2000);
        std::lock_guard lock(dbMutex_);
        store::Statement(db_, "INSERT INTO events(account_id, device_name, message, at) VALUES(?,?,?,?)")
            .bind(1, a->id).bind(2, body.value("deviceName", "")).bind(3, body.value("message", "")).bind(4, nowSeconds()).exec();
        sendJSON(res, 200, json::object());
    });
    addRoute("POST", R"(/v1/usermessage)", [this](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        std::string description, attachment;
        std::int64_t size = 0;
        for (const auto& f : c.form) {
            if (f.name == "description") description = f.content;
            if (f.name == "input") {
                attachment = f.filename;
                size = static_cast<std::int64_t>(f.content.size());
            }
        }
        std::lock_guard lock(dbMutex_);
        store::Statement(db_, "INSERT INTO messages(account_id, description, attachment_name, attachment_size) VALUES(?,?,?,?)")
            .bind(1, a->id).bind(2, description).bind(3, attachment).bind(4, size).exec();
        sendJSON(res, 200, json::object());
    });
    addRoute("GET", R"(/v1/clients/mac/latest)", [this](const Call& c, httplib::Response& res) {
        if (!requireAccount(c.request, res)) return;
        res.status = 204;
    });

    // --- Videos and shares ----------------------------------------------------
    auto loadVideo = [this](const std::string& id, std::int64_t account) -> std::optional<json> {
        std::lock_guard lock(dbMutex_);
        store::Statement q(db_, "SELECT record FROM videos WHERE id = ? AND account_id = ?");
        q.bind(1, id).bind(2, account);
        if (!q.step()) return std::nullopt;
        return json::parse(q.text(0), nullptr, false);
    };
    auto saveVideo = [this](const std::string& id, std::int64_t account, const json& record) {
        std::lock_guard lock(dbMutex_);
        store::Statement(db_, "INSERT OR REPLACE INTO videos(id, account_id, record) VALUES(?,?,?)")
            .bind(1, id).bind(2, account).bind(3, record.dump()).exec();
    };
    addRoute("POST", R"(/v1/videos)", [this, saveVideo](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        auto body = json::parse(c.body, nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("name") || !body["name"].is_string())
            return sendError(res, 400, 2000);
        const std::string id = newToken(10);
        json record{{"videoId", id},
                    {"name", body["name"]},
                    {"deviceName", body.value("deviceName", "")},
                    {"storageMode", body.value("storageMode", "pelmarot")},
                    {"status", "created"},
                    {"createdAt", isoNow()}};
        saveVideo(id, a->id, record);
        sendJSON(res, 200, json{{"videoId", id}, {"bucket", "local"}, {"path", "videos/" + id}, {"token", newToken(8)}});
    });
    // The lists join the stored records as they are (a JSON array of them),
    // optionally only those in the asked "status".
    auto sendRecords = [](httplib::Response& res, store::Statement& q) {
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
    };
    auto bindStatus = [](const Call& c, store::Statement& q, int index) {
        if (c.request.has_param("status")) q.bind(index, c.request.get_param_value("status"));
        else q.bindNull(index);
    };
    // The signed-in account's own videos (no "sharedBy").
    addRoute("GET", R"(/v1/videos)", [this, sendRecords, bindStatus](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        std::lock_guard lock(dbMutex_);
        store::Statement q(db_, "SELECT CASE WHEN instr(record, '\"sharedBy\"') = 0 THEN record"
                         " ELSE json_remove(record, '$.sharedBy') END FROM videos WHERE account_id = ?1"
                         " AND (?2 IS NULL OR json_extract(record, '$.status') = ?2) ORDER BY rowid");
        q.bind(1, a->id);
        bindStatus(c, q, 2);
        sendRecords(res, q);
    });
    // Other accounts' videos that a share names the signed-in account's
    // e-mail address in, each once, with its owner's address as "sharedBy".
    addRoute("GET", R"(/v1/shared_videos)", [this, sendRecords, bindStatus](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        std::lock_guard lock(dbMutex_);
        store::Statement q(db_, "SELECT json_set(v.record, '$.sharedBy', o.email) FROM videos v"
                         " JOIN accounts o ON o.id = v.account_id"
                         " WHERE v.rowid IN (SELECT v2.rowid FROM shares s, json_each(s.record, '$.sharedEmails') e"
                         "                   JOIN videos v2 ON v2.id = s.video_id WHERE e.value = ?3)"
                         " AND v.account_id != ?1 AND (?2 IS NULL OR json_extract(v.record, '$.status') = ?2)"
                         " ORDER BY v.rowid");
        q.bind(1, a->id);
        bindStatus(c, q, 2);
        q.bind(3, a->email);
        sendRecords(res, q);
    });
    addRoute("GET", R"(/v1/videos/([^/]+))", [this, loadVideo](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        auto v = loadVideo(c.capture(1), a->id);
        if (!v) return sendError(res, 404, 1007);
        sendJSON(res, 200, *v);
    });
    addRoute("PATCH", R"(/v1/videos/([^/]+))", [this, loadVideo, saveVideo](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        auto v = loadVideo(c.capture(1), a->id);
        if (!v) return sendError(res, 404, 1007);
        auto body = json::parse(c.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) return sendError(res, 400, 2000);
        for (const char* k : {"status", "rawUrl", "duration", "thumbnailId", "name"})
            if (body.contains(k)) (*v)[k] = body[k];
        saveVideo(c.capture(1), a->id, *v);
        sendJSON(res, 200, *v);
    });
    addRoute("DELETE", R"(/v1/videos/([^/]+))", [this, loadVideo](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        if (!loadVideo(c.capture(1), a->id)) return sendError(res, 404, 1007);
        std::lock_guard lock(dbMutex_);
        store::Statement(db_, "DELETE FROM videos WHERE id = ?").bind(1, c.capture(1)).exec();
        store::Statement(db_, "DELETE FROM shares WHERE video_id = ?").bind(1, c.capture(1)).exec();
        sendJSON(res, 200, json::object());
    });
    addRoute("GET", R"(/v1/videos/([^/]+)/upload/thumbnail_url)", [this, loadVideo](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        if (!loadVideo(c.capture(1), a->id)) return sendError(res, 404, 1007);
        // Signed addresses for this video's two pictures, handed to its owner only.
        const std::string thumb = newToken(8);
        const std::string resource = "thumbnails/" + c.capture(1) + "/" + thumb;
        const std::string base = baseURL() + "/storage/" + resource;
        sendJSON(res, 200, json{{"thumbnailId", thumb},
                                {"originalUrl", base + "/original.jpg?signature=" + sign(resource + "/original.jpg")},
                                {"resizedUrl", base + "/small.jpg?signature=" + sign(resource + "/small.jpg")}});
    });
    addRoute("GET", R"(/v1/videos/([^/]+)/upload/video_url)", [this, loadVideo](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        if (!loadVideo(c.capture(1), a->id)) return sendError(res, 404, 1007);
        // A signed address: only the owner, who asked here, can open a session.
        sendJSON(res, 200, json{{"url", baseURL() + "/storage/upload/" + c.capture(1) + "?signature=" +
                                            sign("upload/" + c.capture(1))}});
    });
    addRoute("GET", R"(/v1/videos/([^/]+)/download_url)", [this, loadVideo](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        if (!loadVideo(c.capture(1), a->id)) return sendError(res, 404, 1007);
        sendJSON(res, 200, json{{"url", baseURL() + "/storage/videos/" + c.capture(1)}});
    });
    addRoute("POST", R"(/v1/shares)", [this, loadVideo](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        auto body = json::parse(c.body, nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("videoId") || !body["videoId"].is_string())
            return sendError(res, 400, 2000);
        const std::string videoId = body["videoId"];
        auto v = loadVideo(videoId, a->id);
        if (!v) return sendError(res, 404, 1007);
        const std::string id = newToken(10);
        json record{{"shareId", id}, {"videoId", videoId}, {"status", "active"}, {"sharedEmails", json::array()}};
        if (body.value("type", "") == "email" && body.contains("data") && body["data"].is_array())
            for (const auto& e : body["data"])
                if (e.is_string()) record["sharedEmails"].push_back(e);
        std::lock_guard lock(dbMutex_);
        store::Statement(db_, "INSERT INTO shares(id, video_id, account_id, record) VALUES(?,?,?,?)")
            .bind(1, id).bind(2, videoId).bind(3, a->id).bind(4, record.dump()).exec();
        (*v)["shareId"] = id;
        store::Statement(db_, "UPDATE videos SET record = ? WHERE id = ?").bind(1, v->dump()).bind(2, videoId).exec();
        sendJSON(res, 200, json{{"shareId", id}});
    });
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
        auto body = json::parse(c.body, nullptr, false);
        std::lock_guard lock(dbMutex_);
        store::Statement q(db_, "SELECT record FROM shares WHERE id = ? AND account_id = ?");
        q.bind(1, c.capture(1)).bind(2, a->id);
        if (!q.step()) return sendError(res, 404, 1011);
        json record = json::parse(q.text(0), nullptr, false);
        const std::string email = body.is_object() ? body.value("email", "") : "";
        auto& emails = record["sharedEmails"];
        json kept = json::array();
        for (const auto& e : emails)
            if (e != email) kept.push_back(e);
        record["sharedEmails"] = kept;
        store::Statement(db_, "UPDATE shares SET record = ? WHERE id = ?").bind(1, record.dump()).bind(2, c.capture(1)).exec();
        sendJSON(res, 200, json::object());
    });
}

}  // namespace pm::localbackend
