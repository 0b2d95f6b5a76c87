#pragma once
// The local backend: one HTTP server on 127.0.0.1 implementing the backend's
// "/v1/" routes over SQLite, and the web application's sign-in page. Tests
// drive it through its journal of requests and per-route faults; the
// `pelmarot-backend` program runs it on its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/store/sqlite_database.h"
#include "tools/local_backend/guarded_server.h"

namespace pm::localbackend {

struct JournalEntry {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> query;
    std::vector<std::pair<std::string, std::string>> headers;  // as received
    std::string body;
    // First header of that name, ignoring case.
    std::optional<std::string> header(const std::string& name) const;
    // Multipart fields, in order (name, filename, content type, data).
    struct FormField {
        std::string name, filename, contentType, content;
        std::uint64_t size = 0;  // all its bytes (content holds those the route keeps)
    };
    std::vector<FormField> formFields;
};

struct Fault {
    int status = 500;
    std::string body;  // e.g. {"errorCode":1003} or an HTML page
    std::string contentType = "application/json";
    int delayMs = 0;              // before answering
    bool dropConnection = false;  // close without a complete reply
    int times = -1;               // how many requests it hits (-1: all)
    // The route answers as usual and its reply then waits delayMs: a request
    // that was done whose answer the client has not heard yet. Stopping the
    // backend sends the held replies at once.
    bool holdReply = false;
};

struct Account {
    std::int64_t id = 0;
    std::string email, firstName, lastName;
};

// Binds `server` to 127.0.0.1:`port` (0: any free port) for this server
// alone: no SO_REUSEPORT, so a port another server listens on is refused
// instead of shared. The bound port, or 0 with the reason in `error`.
int bindLoopbackExclusively(httplib::Server& server, int port, std::string* error = nullptr);

// The number of worker threads of a server: enough for every connection
// that uploads or reads at once. A connection keeps a worker only while a
// request is served; waiting for a request's head costs none.
inline constexpr int kServerThreads = 64;

// How long a browser stays signed in to the web application (its session
// cookie, and the session the backend keeps): an hour, and until the
// application signs out.
inline constexpr std::chrono::seconds kWebSessionLifetime{3600};

// The largest body a route takes unless it says otherwise (JSON requests).
inline constexpr std::size_t kDefaultBodyLimit = std::size_t{256} * 1024;
// All bodies held in memory at once, over every request: beyond it a request
// is answered 503 instead of growing the backend.
inline constexpr std::size_t kBodyMemoryBudget = std::size_t{48} * 1024 * 1024;

// What one backend keeps, so that no account (nor anyone who can reach it)
// fills the database: beyond a bound a write is refused (507) or, for
// reports, the oldest make room.
inline constexpr std::int64_t kMaxAccounts = 1000;
inline constexpr std::int64_t kVideosPerAccount = 10000;
inline constexpr std::int64_t kSharesPerVideo = 100;
inline constexpr std::size_t kInvitationsPerRequest = 100;
inline constexpr std::size_t kInvitationsPerVideo = 1000;
inline constexpr std::size_t kEventsPerAccount = 1000;   // the newest are kept
inline constexpr std::size_t kMessagesPerAccount = 100;  // the newest are kept
inline constexpr std::int64_t kTokensPerAccount = 20;    // sign-in tokens and links: the newest
inline constexpr std::int64_t kDevicesPerAccount = 100;  // the newest stay signed in

class LocalBackend {
public:
    struct Options {
        int port = 0;                    // 0: any free port
        std::filesystem::path database;  // empty: in memory
        std::string publicBaseURL;       // empty: http://127.0.0.1:<port>
        // The journal of requests is for tests: kept only when asked for, and
        // bounded (the oldest entries go first; long bodies are cut).
        bool journal = false;
        std::size_t journalMaxEntries = 4096;
        std::size_t journalMaxBodyBytes = std::size_t{4} * 1024 * 1024;
        std::size_t journalMaxTotalBytes = std::size_t{64} * 1024 * 1024;
        // How long the token that signs a browser in (posted to
        // "/web/session") and the one that signs the application in
        // ("pelmarot://app/login?token=") may wait to be used: both travel
        // on command lines, which every account may read. Each is used once.
        std::chrono::seconds webSignInLinkLifetime{60};
        std::chrono::seconds signInTokenLifetime{60};
        // The largest body of a route added without a bound of its own.
        std::size_t routeBodyLimit = kDefaultBodyLimit;
        HeadLimits limits{};
        // The application's own channel beside the port (a Unix socket in
        // the user's runtime folder, see platform/net/own_channel.h): its
        // requests never wait behind another account's connections.
        bool ownChannel = true;
    };
    explicit LocalBackend(Options options);
    // The server of in-process tests: any free port, a database in memory,
    // and a journal of requests.
    LocalBackend() : LocalBackend(testOptions()) {}
    ~LocalBackend();
    static Options testOptions() {
        Options o;
        o.journal = true;
        // Routes that tests add take whatever their tests send.
        o.routeBodyLimit = std::size_t{64} * 1024 * 1024;
        // Tests that need the channel ask for it.
        o.ownChannel = false;
        return o;
    }

    // Opens the database and binds 127.0.0.1 without sharing the port: a
    // port that another server holds is an error (bindError() says why).
    bool bind();
    std::string bindError() const { return bindError_; }
    // Whether bind() failed at the database (not at the port).
    bool databaseFailed() const { return databaseFailed_; }

    // A little room kept on the database's disk (a file beside it) for what
    // lets the user out of a full disk: opening the database at a start,
    // signing in, deleting a video. It is made when there is room (again
    // after any request, once it was given up), and given up a step at a
    // time when one of those cannot write for want of room.
    static constexpr std::uint64_t kSpaceReserveBytes = std::uint64_t{1} << 20;
    static constexpr std::uint64_t kSpaceReserveStep = std::uint64_t{128} << 10;
    std::filesystem::path spaceReserveFile() const;
    // Makes the reserve whole unless it is (what it holds stays when the
    // disk has no room for all of it; nothing when the database is in
    // memory).
    void keepSpaceReserve();
    // Gives up a step of the reserve; true when that freed room.
    bool releaseSpaceReserve();
    // Runs `write`; while it throws NotKept (the disk is full), gives up a
    // step of the reserve and runs it once more. Then makes the reserve
    // whole again, as far as the room allows.
    void withSpaceReserve(const std::function<void()>& write);
    // Opens the database (extensions that keep tables of their own call it
    // before start()).
    bool prepareDatabase() { return openDatabase(); }
    // Binds (unless bound) and serves on a thread of its own. False when the
    // port cannot be bound or the database cannot be opened.
    bool start();
    void stop();
    // Binds (unless bound) and serves on the calling thread until stop()
    // (the program's main loop).
    bool listenBlocking();
    int port() const { return port_; }
    // Where the own channel listens, once bound (none when it was not asked
    // for, or could not be had: ownChannelError() says why).
    std::optional<std::filesystem::path> ownChannel() const { return server_.ownChannel(); }
    std::string ownChannelError() const { return channelError_; }
    bool ownChannelWanted() const { return options_.ownChannel; }
    const HeadLimits& headLimits() const { return server_.limits(); }
    BlockPool& blockPool() { return blocks_; }
    std::string baseURL() const;

    // Signed addresses: a signature of a resource name that only this
    // backend (its database's key) makes, and its constant-time check.
    std::string sign(const std::string& resource);
    bool verifySignature(const std::string& resource, const std::string& signature);
    // Small values of the backend's own kept in its database.
    std::optional<std::string> setting(const std::string& name);
    bool setSetting(const std::string& name, const std::string& value);  // false: not kept
    std::string newToken(std::size_t bytes = 24);

    std::vector<JournalEntry> journal() const;
    std::vector<JournalEntry> journal(const std::string& method, const std::string& path) const;
    void clearJournal();

    // A fault for requests whose method matches and whose path matches the
    // regular expression as a whole.
    void setFault(const std::string& method, const std::string& pathPattern, Fault fault);
    void clearFaults();

    // Accounts and sign-in tokens.
    Account ensureAccount(const std::string& email, const std::string& firstName, const std::string& lastName);
    std::string issueSignInToken(const Account& account);
    std::string issueSignInToken();  // for the default local account
    std::optional<Account> accountForDeviceToken(const std::string& token);
    std::optional<std::string> deviceIdForToken(const std::string& token);
    // Stores video records of `owner` as they are, in one transaction (tests,
    // benchmarks); a record needs a string "videoId".
    void addVideos(const Account& owner, const std::vector<nlohmann::json>& records);
    // One share of `owner`'s video with these e-mail addresses.
    void shareVideo(const Account& owner, const std::string& videoId, const std::vector<std::string>& emails);
    // Row counts by table (tests).
    std::int64_t count(const std::string& table);

    // One request as a route sees it.
    struct Call {
        const httplib::Request& request;
        std::string body;                           // the raw body (unless spooled)
        std::vector<JournalEntry::FormField> form;  // multipart fields, in order
        std::smatch match;                          // the path's captures
        std::filesystem::path bodyFile;             // the body, for a route that spools it
        std::string capture(std::size_t i) const { return match[i].str(); }
    };
    using RouteHandler = std::function<void(const Call& call, httplib::Response& res)>;
    // Whether a request may send its body to a route: checked on its head
    // alone, before a byte of the body is read. False with the reply set.
    using Admission = std::function<bool(const httplib::Request& req, httplib::Response& res)>;
    struct RouteOptions {
        std::size_t maxBody = 0;  // 0: the backend's Options::routeBodyLimit
        // Non-empty: the body is written to a file in this folder as it
        // arrives (Call::bodyFile, removed after the handler) instead of memory.
        std::filesystem::path spoolFolder;
        // Empty: a "/v1/" route needs a signed-in device; others are open.
        Admission admit;
        // The bytes of each form field held in memory (0: the whole body's
        // bound); the rest of a field is counted only.
        std::size_t maxFieldBytes = 0;
    };
    // Adds a route, before start() or while serving (a test adds its own
    // beside the built-in ones). The journal and the faults apply to every
    // route.
    void addRoute(const std::string& method, const std::string& pathPattern, RouteHandler handler,
                  RouteOptions options);
    void addRoute(const std::string& method, const std::string& pathPattern, RouteHandler handler);
    // Called with a video's identifier once its record is deleted (the
    // storage forgets its bytes).
    void onVideoDeleted(std::function<void(const std::string& videoId)> listener);

    // The database, guarded by dbMutex().
    store::Database& database() { return db_; }
    std::recursive_mutex& dbMutex() { return dbMutex_; }

private:
    void installRoutes();
    void installAccountRoutes();  // account_routes.cpp, in four groups:
    void installWebPageRoutes();
    void installSignInRoutes();
    void installDeviceRoutes();
    void installReportRoutes();
    void installVideoRoutes();  // video_routes.cpp, in four groups:
    void installVideoCollectionRoutes();
    void installVideoItemRoutes();
    void installVideoAddressRoutes();
    void installShareRoutes();
    void createShare(const Call& c, httplib::Response& res);
    // The signed-in account's video record, kept as it is.
    std::optional<nlohmann::json> loadVideo(const std::string& id, std::int64_t account);
    void saveVideo(const std::string& id, std::int64_t account, const nlohmann::json& record);
    bool openDatabase();
    struct Route;
    void serve(const std::string& method, const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader* reader);
    void answer(const std::string& method, const Route* route, const Call& call, httplib::Response& res);
    const Route* findRoute(const std::string& method, const std::string& path, std::smatch& match) const;
    bool admitted(const Route* route, const httplib::Request& req, httplib::Response& res);
    void record(const Call& call);
    // True when a fault answered the request; a fault that only holds the
    // route's reply is handed back in `held` instead.
    bool applyFault(const httplib::Request& req, httplib::Response& res, std::optional<Fault>& held);
    // Waits a fault's delay, or less when the backend stops.
    void waitFault(int delayMs);
    // The oldest creation time of a sign-in token still good (seconds).
    double signInTokensFrom() const;
    // Leaves an account the newest `count` rows of `table` (one of ours).
    void keepNewest(const char* table, std::int64_t account, std::int64_t count);
    // The signed-in account of a request (device token), or a 401 reply.
    std::optional<Account> requireAccount(const httplib::Request& req, httplib::Response& res);

    Options options_;
    // The blocks request bodies are read into, for this backend's servers
    // and upload routes; made before them and ending after them.
    BlockPool blocks_;
    GuardedServer server_;
    std::thread thread_;
    int port_ = 0;
    bool bound_ = false;
    bool databaseFailed_ = false;
    std::string bindError_;
    std::string channelError_;
    std::string databaseError_;  // why the database last failed to open
    std::size_t journalBytes_ = 0;
    store::Database db_;
    mutable std::recursive_mutex dbMutex_;
    // The reserve's file is changed under it.
    std::mutex reserveMutex_;
    std::atomic<bool> reserveWhole_{false};
    mutable std::mutex journalMutex_;
    std::vector<JournalEntry> journal_;
    struct FaultRule {
        std::string method;
        std::regex path;
        Fault fault;
    };
    std::vector<FaultRule> faults_;
    std::condition_variable faultWait_;  // under journalMutex_
    bool stopping_ = false;
    struct Route {
        std::string method;
        std::regex path;
        RouteHandler handler;
        RouteOptions options;
    };
    // A deque: a route found stays in place while others are added behind it.
    mutable std::shared_mutex routesMutex_;
    std::deque<Route> routes_;
    std::vector<std::function<void(const std::string&)>> videoDeletedListeners_;
    std::atomic<std::size_t> bodyBytesInMemory_{0};
};

}  // namespace pm::localbackend
