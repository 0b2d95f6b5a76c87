/*
 * Uploads a local file to Dropbox and turns the stored file into a shared link. share() sends one
 * files/upload request when the file fits in one FileStream piece or its size is unknown.
 * Otherwise an upload session runs: start with the first piece, append_v2 for each middle piece,
 * and finish with the last piece and the commit, each step going on through scheduleNextChunk on
 * the main queue. The stored file's reply leads to generateShareLink, whose reply hands
 * finishCallback the raw link, and ended_ makes the upload end only once.
 */
#include "share/destinations/dropbox/dropbox_share.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "backend_client/backend_config.h"
#include "platform/dispatch.h"
#include "share/destinations/dropbox/dropbox_account.h"

namespace pm {

namespace {
using json = nlohmann::json;

double currentSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string apiURL(const UserDefaults& settings, const std::string& route) {
    return BackendSettings::string(settings, DropboxSettings::kAPIURL, DropboxSettings::kDefaultAPIURL) + "/2/" + route;
}
std::string contentURL(const UserDefaults& settings, const std::string& route) {
    return BackendSettings::string(settings, DropboxSettings::kContentURL, DropboxSettings::kDefaultContentURL) +
           "/2/" + route;
}

// Mode add with autorename: an existing file of that name is not replaced, and Dropbox may store
// this one under another name, so the link is made from the name in the reply.
json commitInfo(const std::string& path) {
    return json{{"path", path}, {"mode", "add"}, {"autorename", true}, {"mute", false}, {"strict_conflict", false}};
}

// Dropbox-API-Arg carries JSON in a header; characters outside ASCII are escaped.
std::string headerJSON(const json& j) { return j.dump(-1, ' ', true); }

// Follows `keys` through nested objects and returns the ".tag" string found there, or empty on any
// missing key or wrong type. Example: for
// {"error":{".tag":"path","path":{".tag":"insufficient_space"}}}, {"error"} gives "path" and
// {"error","path"} gives "insufficient_space".
std::string tagAt(const json& j, std::initializer_list<const char*> keys) {
    const json* p = &j;
    for (const char* k : keys) {
        if (!p->is_object() || !p->contains(k)) return {};
        p = &(*p)[k];
    }
    if (p->is_object() && p->contains(".tag") && (*p)[".tag"].is_string()) return (*p)[".tag"];
    return {};
}
}  // namespace

PelmarotError mapDropboxError(const http::Response& response, bool finish) {
    if (!response.status) return PelmarotError::noInternetConnection();
    const int status = *response.status;
    // Parsed without exceptions: a body that is not JSON becomes a discarded value, is_object() is
    // false, and the summary falls back to the body's text.
    const json body = json::parse(response.body.begin(), response.body.end(), nullptr, false);
    const std::string summary = body.is_object() && body.contains("error_summary") && body["error_summary"].is_string()
                                    ? body["error_summary"].get<std::string>()
                                    : response.bodyText();
    if (status == 500) return PelmarotError::known(ServerErrorCode::UnknownServerError);
    if (status == 400) return PelmarotError::known(ServerErrorCode::UnknownClientError);
    if (status == 429) return PelmarotError::underlying("Too many requests: " + summary);
    // The error's tag picks a code of its own for each known cause; any other 401 counts as
    // forbidden access.
    if (status == 401) {
        const std::string tag = tagAt(body, {"error"});
        if (tag == "invalid_access_token") return PelmarotError::known(ServerErrorCode::DropboxinvalidAccessToken);
        if (tag == "invalid_select_user") return PelmarotError::known(ServerErrorCode::DropboxinvalidSelectUser);
        if (tag == "invalid_select_admin") return PelmarotError::known(ServerErrorCode::DropboxinvalidSelectAdmin);
        if (tag == "user_suspended") return PelmarotError::known(ServerErrorCode::DropboxuserSuspended);
        if (tag == "expired_access_token") return PelmarotError::known(ServerErrorCode::DropboxexpiredAccessToken);
        return PelmarotError::known(ServerErrorCode::AccessForbidden);
    }
    if (status == 403) return PelmarotError::known(ServerErrorCode::AccessForbidden);
    if (status == 409) {
        // Only the finish route's errors are examined; a 409 from start or append gives a generic
        // unknown error.
        if (!finish) return PelmarotError::unknown(-2);
        if (tagAt(body, {"error"}) == "path") {
            const std::string write = tagAt(body, {"error", "path"});
            if (write == "no_write_permission") return PelmarotError::known(ServerErrorCode::DropboxNoWritePermission);
            if (write == "insufficient_space") return PelmarotError::known(ServerErrorCode::DropboxInsufficientSpace);
            if (write == "disallowed_name") return PelmarotError::known(ServerErrorCode::DropboxDisallowedName);
        }
        return PelmarotError::underlying(summary);
    }
    return PelmarotError::httpError(status, "");
}

std::shared_ptr<DropboxShare> DropboxShare::make(std::filesystem::path location, const DropboxClient& client) {
    // A plain new, since make_shared cannot reach the private constructor. The uploader must be
    // owned by a shared_ptr, or weak_from_this() is empty and every reply is dropped.
    return std::shared_ptr<DropboxShare>(new DropboxShare(std::move(location), client));
}

// The stream hands the file out in kChunkSize pieces and is opened here, so its size is known when
// share() runs.
DropboxShare::DropboxShare(std::filesystem::path location, const DropboxClient& client)
    : location_(location), client_(client), fileStream_(location, false) {}

std::string DropboxShare::dropboxPath() const { return "/" + location_.filename().string(); }

// Drops everything from the first '?' and appends raw=1; a link without '?' is returned unchanged.
// Example: "x/clip.mp4?dl=0" becomes "x/clip.mp4?raw=1".
std::string DropboxShare::rawFileLink(const std::string& link) {
    const auto q = link.find('?');
    if (q == std::string::npos) return link;
    return link.substr(0, q) + "?raw=1";
}

std::optional<std::string> DropboxShare::accessToken() const {
    // The credentials are read again at each request, so an account unlinked during an upload
    // stops it at its next request.
    auto client = client_.authorizedClient();
    if (!client || client->accessToken.empty()) return std::nullopt;
    return client->accessToken;
}

void DropboxShare::fail(const PelmarotError& error) {
    // The first failure wins: later ones, and failures after the link was handed out, reach no
    // callback.
    if (ended_) return;
    ended_ = true;
    if (errorCallback) errorCallback(error);
}

void DropboxShare::post(const std::string& url, http::Request request,
                        std::function<void(const http::Response&)> done) {
    request.method = "POST";
    request.url = url;
    client_.session().send(std::move(request), std::move(done));
}

void DropboxShare::share() {
    startTime_ = currentSeconds();
    const auto size = fileStream_.totalFileSize();
    // Example: a file of exactly 2097152 bytes goes up whole, while one of 2097153 bytes goes as a
    // session of a 2097152-byte start and a 1-byte finish at offset 2097152.
    if (!size || FileStream::kChunkSize >= *size)
        uploadWholeFile();
    else
        uploadNextChunk();
    spdlog::info("[DropboxShare] uploading to dropbox");
}

std::optional<http::Request> DropboxShare::contentRequest(const json& argument) {
    auto token = accessToken();
    // The account was unlinked: the upload cannot go on; say so.
    if (!token) {
        fail(PelmarotError::known(ServerErrorCode::DropboxinvalidAccessToken));
        return std::nullopt;
    }
    http::Request request;
    request.headers = {{"Authorization", "Bearer " + *token},
                       {"Dropbox-API-Arg", headerJSON(argument)},
                       {"Content-Type", "application/octet-stream"}};
    return request;
}

void DropboxShare::storedFile(const http::Response& r, bool finishing) {
    if (ended_) return;
    // Shared by the whole-file reply (finishing false) and the session finish (true), so path
    // errors are examined only for the latter.
    if (r.status.value_or(0) != 200) return fail(mapDropboxError(r, finishing));
    auto body = json::parse(r.body.begin(), r.body.end(), nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
        return fail(PelmarotError::known(ServerErrorCode::UnknownClientError));
    uploadProgress_->setProgressValue(1.0f);
    generateShareLink(body["name"]);
}

void DropboxShare::uploadWholeFile() {
    auto request = contentRequest(commitInfo(dropboxPath()));
    if (!request) return;
    // The session reads the body from the file itself, so the stream's buffer is never allocated
    // on this route.
    request->bodyFile = location_;
    std::weak_ptr<DropboxShare> weak = weak_from_this();
    post(contentURL(client_.settings(), "files/upload"), std::move(*request), [weak](const http::Response& r) {
        if (auto self = weak.lock()) self->storedFile(r, false);
    });
}

void DropboxShare::uploadNextChunk() {
    if (ended_) return;
    // The offset before reading is the number of bytes sent so far: 0 opens the session, a piece
    // reaching the end finishes it, and any other piece appends.
    const std::uint64_t offset = fileStream_.bytesRead();
    FileChunk chunk = fileStream_.nextChunk();
    const float previous = totalProgressValue_;
    // A failed read gives no data, and the empty vector then fails the step with an unknown client
    // error.
    std::vector<std::uint8_t> data = chunk.data ? std::move(*chunk.data) : std::vector<std::uint8_t>{};
    if (offset == 0)
        startSession(std::move(data), chunk.didcomplete);
    else if (chunk.didcomplete)
        finishSession(std::move(data), offset);
    else
        appendToSession(std::move(data), offset);
    // The bar shows the fraction before this piece and keeps the one after it for the next call.
    // Example, three pieces: it shows 0, then 1/3, then 2/3, and storedFile sets 1.0.
    uploadProgress_->setProgressValue(previous);
    totalProgressValue_ = chunk.completionAmount;
}

void DropboxShare::startSession(std::vector<std::uint8_t> data, bool close) {
    if (data.empty()) return fail(PelmarotError::known(ServerErrorCode::UnknownClientError));
    auto request = contentRequest(json{{"close", close}});
    if (!request) return;
    request->body = std::move(data);
    std::weak_ptr<DropboxShare> weak = weak_from_this();
    post(contentURL(client_.settings(), "files/upload_session/start"), std::move(*request),
         [weak](const http::Response& r) {
             auto self = weak.lock();
             if (!self || self->ended_) return;
             if (r.status.value_or(0) != 200) return self->fail(mapDropboxError(r));
             auto body = json::parse(r.body.begin(), r.body.end(), nullptr, false);
             if (!body.is_object() || !body.contains("session_id") || !body["session_id"].is_string())
                 return self->fail(PelmarotError::known(ServerErrorCode::UnknownClientError));
             self->sesionId_ = body["session_id"].get<std::string>();
             self->scheduleNextChunk();
         });
}

void DropboxShare::appendToSession(std::vector<std::uint8_t> data, std::uint64_t offset) {
    if (data.empty() || !sesionId_) return fail(PelmarotError::known(ServerErrorCode::UnknownClientError));
    // The cursor names the session and the bytes sent before this piece; close false keeps the
    // session open for more pieces.
    auto request = contentRequest(json{{"cursor", {{"session_id", *sesionId_}, {"offset", offset}}}, {"close", false}});
    if (!request) return;
    request->body = std::move(data);
    std::weak_ptr<DropboxShare> weak = weak_from_this();
    post(contentURL(client_.settings(), "files/upload_session/append_v2"), std::move(*request),
         [weak](const http::Response& r) {
             auto self = weak.lock();
             if (!self || self->ended_) return;
             if (r.status.value_or(0) != 200) return self->fail(mapDropboxError(r));
             self->scheduleNextChunk();
         });
}

void DropboxShare::finishSession(std::vector<std::uint8_t> data, std::uint64_t offset) {
    if (data.empty() || !sesionId_) return fail(PelmarotError::known(ServerErrorCode::UnknownClientError));
    auto request = contentRequest(
        json{{"cursor", {{"session_id", *sesionId_}, {"offset", offset}}}, {"commit", commitInfo(dropboxPath())}});
    if (!request) return;
    request->body = std::move(data);
    std::weak_ptr<DropboxShare> weak = weak_from_this();
    post(contentURL(client_.settings(), "files/upload_session/finish"), std::move(*request),
         [weak](const http::Response& r) {
             if (auto self = weak.lock()) self->storedFile(r, true);
         });
}

void DropboxShare::scheduleNextChunk() {
    std::weak_ptr<DropboxShare> weak = weak_from_this();
    // The next piece is read and sent from the main queue, not within the reply's callback, and
    // the weak reference stops the chain once the uploader is gone.
    mainQueue().async([weak] {
        if (auto self = weak.lock()) self->uploadNextChunk();
    });
}

void DropboxShare::generateShareLink(const std::string& storedName) {
    auto token = accessToken();
    if (!token) return fail(PelmarotError::known(ServerErrorCode::DropboxinvalidAccessToken));
    http::Request request;
    request.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
    const std::string body = json{{"path", "/" + storedName}}.dump();
    request.body.assign(body.begin(), body.end());
    // The link request keeps the uploader until its reply is handled.
    auto self = shared_from_this();
    post(apiURL(client_.settings(), "sharing/create_shared_link_with_settings"), std::move(request),
         [self](const http::Response& r) {
             if (self->ended_) return;
             if (r.status.value_or(0) != 200) return self->fail(mapDropboxError(r));
             auto body = json::parse(r.body.begin(), r.body.end(), nullptr, false);
             if (!body.is_object() || !body.contains("url") || !body["url"].is_string())
                 return self->fail(PelmarotError::known(ServerErrorCode::UnknownClientError));
             // Marked ended before the callback, so any failure arriving afterwards is ignored.
             self->ended_ = true;
             if (self->finishCallback) self->finishCallback(rawFileLink(body["url"]));
             // Whole seconds, truncated: a start at 100.0 and an end at 112.7 log 12.
             const auto seconds =
                 static_cast<long long>(std::trunc(currentSeconds() - self->startTime_.value_or(currentSeconds())));
             spdlog::info("[DropboxShare] it took \"{}\" seconds to finish the upload", seconds);
             spdlog::info("[DropboxShare] uploading to dropbox complete");
         });
}

}  // namespace pm
