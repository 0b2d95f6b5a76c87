/*
 * Drives a resumable upload of one file. share() fetches a signed address from the backend,
 * startUploadSession opens a storage session there, and sessionReady starts sending pieces taken
 * from fileStream_, each PUT carrying its Content-Range. Every piece reply goes to
 * handlePieceReply, which finishes on the last piece, goes on from the storage's reported Range on
 * 308, or asks the storage through queryStatus which bytes it holds. resumeFrom and queryStatus
 * share committed_ and recoveries_, so repeated recoveries without progress end in fail().
 * Callbacks hold only weak pointers, and ended_ lets finish() and fail() report at most once.
 */
#include "share/destinations/backend/cloud_share.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "backend_client/requests.h"
#include "platform/defaults.h"
#include "share/share_destination.h"

namespace pm {

namespace {
ProcessType uploadProcess() { return ProcessType::VideoUpload(kBackendDestination); }

// The setting "UploadRetryDelaySeconds": how long the first retry of a piece
// waits (each further one waits twice as long); the policy's own when unset or
// out of range.
std::optional<double> configuredFirstRetryDelay(const UserDefaults& settings) {
    // Accepts a double or a 64-bit integer; any other stored type leaves seconds at -1, which the
    // range check below rejects with a warning.
    const auto v = settings.object(PelmarotCloudShare::kRetryDelayKey);
    if (!v) return std::nullopt;
    double seconds = -1;
    if (const auto* d = std::get_if<double>(&*v))
        seconds = *d;
    else if (const auto* i = std::get_if<std::int64_t>(&*v))
        seconds = static_cast<double>(*i);
    // Written as a negated range so that NaN also fails: 0, 90 or NaN are left out, while 2.5 or
    // 60 are kept.
    if (!(seconds > 0 && seconds <= 60)) {
        spdlog::warn("[PelmarotVideoShare] the setting {} is not a number of seconds from 0 to 60; it is left out",
                     PelmarotCloudShare::kRetryDelayKey);
        return std::nullopt;
    }
    return seconds;
}

// Monotonic seconds used only to time the upload; only the difference between two readings is
// meaningful.
double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A relative "Location" is resolved against the address the session was opened at.
std::string resolveLocation(const std::string& base, const std::string& location) {
    if (location.rfind("http://", 0) == 0 || location.rfind("https://", 0) == 0) return location;
    const auto scheme = base.find("://");
    // A base without a scheme has no origin to join, so the location is returned unchanged.
    if (scheme == std::string::npos) return location;
    const auto pathStart = base.find('/', scheme + 3);
    const std::string origin = pathStart == std::string::npos ? base : base.substr(0, pathStart);
    return origin + (location.rfind('/', 0) == 0 ? "" : "/") + location;
}
}  // namespace

// Needs a JSON object with a string "url"; an unparsable body or a missing url yields no result,
// and the caller treats that as a failed reply.
std::optional<PelmarotVideoUploadResult> PelmarotVideoUploadResult::decode(const http::Bytes& body) {
    auto o = parseJSONObject(body);
    if (!o) return std::nullopt;
    auto url = requiredString(*o, "url");
    if (!url) return std::nullopt;
    return PelmarotVideoUploadResult{*url};
}

std::optional<std::uint64_t> committedBytesFromRange(const std::optional<std::string>& range) {
    if (!range) return std::nullopt;
    // Only a range starting at byte 0 is accepted, and its end is inclusive, so "bytes=0-2097151"
    // means 2097152 bytes are held.
    const std::string prefix = "bytes=0-";
    if (range->rfind(prefix, 0) != 0) return std::nullopt;
    const std::string rest = range->substr(prefix.size());
    // Digits only, so signs, spaces or a second range are refused; a number too large for stoull
    // throws and becomes none.
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    try {
        return std::stoull(rest) + 1;
    } catch (...) {
        return std::nullopt;
    }
}

http::RetryPolicy& PelmarotCloudShare::defaultRetryPolicy() {
    // Function-local static, built on first use and shared by every upload; tests can change it
    // through the returned reference.
    static http::RetryPolicy policy;
    return policy;
}

std::shared_ptr<PelmarotCloudShare> PelmarotCloudShare::make(std::filesystem::path location,
                                                             CreateVideoResult bucketInfo, RequestAccount& account,
                                                             const UserDefaults& settings) {
    // make() is the only way to build one because the constructor is private, which ensures a
    // shared_ptr owns it so weak_from_this() works in every send.
    return std::shared_ptr<PelmarotCloudShare>(
        new PelmarotCloudShare(std::move(location), std::move(bucketInfo), account, settings));
}

// location is passed to location_ without a move because fileStream_, initialised later, opens the
// same path.
PelmarotCloudShare::PelmarotCloudShare(std::filesystem::path location, CreateVideoResult bucketInfo,
                                       RequestAccount& account, const UserDefaults& settings)
    : location_(location),
      bucketInfo_(std::move(bucketInfo)),
      account_(account),
      settings_(settings),
      fileStream_(location, false) {}

http::Session& PelmarotCloudShare::session() {
    // Made on first send, so the retry setting is read when the upload starts talking to the
    // network, not at construction.
    if (!session_) {
        http::SessionConfiguration config;
        config.retryPolicy = defaultRetryPolicy();
        // Only the policy's scale is changed; every other field stays as the default policy has
        // it.
        if (const auto first = configuredFirstRetryDelay(settings_)) config.retryPolicy->scale = *first;
        // The pieces go out through the bulk transport: Qt's HTTP pipeline
        // reaches only a fraction of the connection's speed for large bodies.
        config.directUploads = true;
        session_ = std::make_unique<http::Session>(config);
    }
    return *session_;
}

void PelmarotCloudShare::share() {
    // Each entry point (share, shareTo, resume) sets the start time, so finish() measures from the
    // most recent start, including the one made by startAnew.
    startTime_ = nowSeconds();
    // Each stage captures only a weak pointer, so replies that arrive after the owner has dropped
    // the upload are ignored.
    std::weak_ptr<PelmarotCloudShare> weak = weak_from_this();
    requestUploadURL([weak](const std::string& url) {
        auto self = weak.lock();
        if (!self) return;
        self->startUploadSession(url, [weak](const std::string& sessionURL) {
            if (auto self = weak.lock()) self->sessionReady(sessionURL);
        });
    });
    spdlog::info("[PelmarotShare] uploading to Pelmarot");
}

void PelmarotCloudShare::shareTo(const std::string& signedURL) {
    startTime_ = nowSeconds();
    std::weak_ptr<PelmarotCloudShare> weak = weak_from_this();
    startUploadSession(signedURL, [weak](const std::string& sessionURL) {
        if (auto self = weak.lock()) self->sessionReady(sessionURL);
    });
}

void PelmarotCloudShare::sessionReady(const std::string& sessionURL) {
    // The address is stored and reported before the ended_ check, so a listener learns it even
    // when the upload has already failed.
    sessionURL_ = sessionURL;
    if (sessionOpened) sessionOpened(sessionURL);
    if (ended_) return;
    sendNextPiece();
}

void PelmarotCloudShare::resume(const std::string& sessionURL) {
    startTime_ = nowSeconds();
    sessionURL_ = sessionURL;
    spdlog::info("[PelmarotShare] going on with an upload to Pelmarot");
    const auto total = fileStream_.totalFileSize();
    // Without a known, nonzero size there is nothing to ask the storage about, so the upload fails
    // at once.
    if (!total || *total == 0) return fail(PelmarotError::noInternetConnection());
    http::Request request;
    request.method = "PUT";
    request.url = sessionURL_;
    request.headers = {{"Content-Range", "bytes */" + std::to_string(*total)}};
    std::weak_ptr<PelmarotCloudShare> weak = weak_from_this();
    session().send(std::move(request), [weak](const http::Response& response) {
        auto self = weak.lock();
        if (!self || self->ended_) return;
        const int status = response.status.value_or(0);
        // The storage already has the whole file, so nothing is sent.
        if (status == 200 || status == 201) return self->finish();
        const auto cause = classifyResponse(response).value_or(PelmarotError::noInternetConnection());
        // 308 means the session is alive but incomplete; a missing or unreadable Range counts as
        // zero bytes held.
        if (status == 308) {
            const auto committed =
                committedBytesFromRange(http::headerValueIgnoringCase(response.headers, "Range")).value_or(0);
            spdlog::info("[PelmarotVideoShare] the storage kept {} bytes of the upload", committed);
            return self->resumeFrom(committed, cause);
        }
        if (response.foreignListener || !response.status) {
            // The session's address leads nowhere: another account's program
            // holds its port (it was sent nothing), or nothing answers there
            // (the storage listens at another port since it started again).
            // The backend hands out a new address of its storage.
            spdlog::info("[PelmarotVideoShare] the earlier upload session cannot be reached ({}); starting anew",
                         response.transportError);
            return self->startAnew();
        }
        // Server errors and timeouts are treated as passing: queryStatus asks again, and each try
        // counts toward kMaxRecoveries.
        if (status >= 500 || status == 408) return self->queryStatus(cause);
        // The storage no longer knows the session (expired, or the file it
        // was opened for changed): a new session for the same video.
        spdlog::info("[PelmarotVideoShare] the storage refused the earlier upload session ({}); starting anew", status);
        self->startAnew();
    });
}

void PelmarotCloudShare::startAnew() {
    // Both counters are reset because the new session holds nothing, and the stream is rewound so
    // the first piece starts at byte 0.
    committed_ = 0;
    recoveries_ = 0;
    if (!fileStream_.seek(0)) return fail(PelmarotError::noInternetConnection());
    // share() fetches a fresh signed address from the backend instead of reusing the old
    // session's.
    share();
}

void PelmarotCloudShare::fail(const PelmarotError& error) {
    // ended_ is set before the callback, so any later reply finds the upload ended and cannot
    // report a second outcome.
    if (ended_) return;
    ended_ = true;
    if (errorCallback) errorCallback(error);
}

void PelmarotCloudShare::requestUploadURL(std::function<void(const std::string&)> completion) {
    http::Request request;
    request.url = videoUploadURL(account_.settings(), bucketInfo_.videoId);
    request.headers = authorizationHeaders(account_);
    std::weak_ptr<PelmarotCloudShare> weak = weak_from_this();
    // The account is captured by reference, like account_, so it must stay alive until the reply
    // arrives.
    session().send(std::move(request), [weak, completion, &account = account_](const http::Response& response) {
        afValidateReply<PelmarotVideoUploadResult>(
            account, uploadProcess(), true, response,
            [weak, completion](const PelmarotVideoUploadResult& result) {
                // The address is dropped if the upload was destroyed meanwhile; errors go through
                // fail() so they are reported once.
                if (weak.lock()) completion(result.url);
            },
            [weak](const ProcessType&, const PelmarotError& error) {
                if (auto self = weak.lock()) self->fail(error);
            });
    });
}

void PelmarotCloudShare::startUploadSession(const std::string& url,
                                            std::function<void(const std::string&)> completion) {
    http::Request request;
    request.method = "POST";
    request.url = url;
    // An empty POST with this header opens a resumable session; the storage answers with the
    // session's address in Location.
    request.headers = {{"Content-Type", "video/mp4"}, {"x-goog-resumable", "start"}};
    std::weak_ptr<PelmarotCloudShare> weak = weak_from_this();
    session().send(std::move(request),
                   [weak, completion, url, &account = account_, &settings = settings_](const http::Response& response) {
                       afValidate<http::Response>(
                           account, uploadProcess(), response, true, classifyResponse(response),
                           [weak, completion, url](const http::Response& reply) {
                               auto self = weak.lock();
                               if (!self) return;
                               auto location = http::headerValueIgnoringCase(reply.headers, "Location");
                               // A success without a Location leaves nowhere to send the pieces,
                               // so it is treated as a connection failure.
                               if (!location || location->empty())
                                   return self->fail(PelmarotError::noInternetConnection());
                               // A relative Location is joined to the origin of the signed address
                               // the POST went to.
                               completion(resolveLocation(url, *location));
                           },
                           [weak](const ProcessType&, const PelmarotError& error) {
                               if (auto self = weak.lock()) self->fail(error);
                           },
                           isBackendURL(settings, response.url), url);
                   });
}

void PelmarotCloudShare::sendNextPiece() {
    if (ended_) return;
    // The piece's bytes go from the file straight to the connection as it
    // takes them: no 2 MiB copy of each piece in memory.
    const auto chunk = fileStream_.skipChunk();
    // When the stream yields no further piece the upload fails; resumeFrom sends to queryStatus
    // before this point when the storage already holds every byte.
    if (!chunk) return fail(PelmarotError::noInternetConnection());
    // Progress is set before the piece goes out, from the chunk's own completion fraction.
    uploadProgress_->setProgressValue(chunk->completionAmount);
    upload(chunk->range, chunk->total);
}

void PelmarotCloudShare::upload(ByteRange range, std::uint64_t total) {
    http::Request request;
    request.method = "PUT";
    request.url = sessionURL_;
    // upperBound() is one past the last byte, as the lastPiece check also assumes, so it is
    // lowered by one for the inclusive end: a piece at 0 of length 2097152 in a 5000000-byte file
    // is sent as "bytes 0-2097151/5000000".
    request.headers = {{"Content-Range", "bytes " + std::to_string(range.location) + "-" +
                                             std::to_string(range.upperBound() - 1) + "/" + std::to_string(total)}};
    request.bodyFile = location_;
    request.bodyFileRange =
        http::Request::FileRange{static_cast<std::uint64_t>(range.location), static_cast<std::uint64_t>(range.length)};
    std::weak_ptr<PelmarotCloudShare> weak = weak_from_this();
    session().send(std::move(request), [weak, range, total](const http::Response& response) {
        if (auto self = weak.lock()) self->handlePieceReply(response, range, total);
    });
}

void PelmarotCloudShare::handlePieceReply(const http::Response& response, ByteRange range, std::uint64_t total) {
    if (ended_) return;
    const int status = response.status.value_or(0);
    // The last piece is the one whose range ends exactly at the file's size.
    const bool lastPiece = static_cast<std::uint64_t>(range.upperBound()) == total;
    if (status == 200 || status == 201) {
        if (lastPiece) return finish();
        // The storage closed the upload before it had every byte: the file it
        // keeps is not ours.
        spdlog::error("[PelmarotVideoShare] the storage ended the upload at {} of {} bytes", range.upperBound(), total);
        return fail(PelmarotError::httpError(status, "The storage ended the upload early"));
    }
    if (status == 308) {
        auto committed = committedBytesFromRange(http::headerValueIgnoringCase(response.headers, "Range")).value_or(0);
        // After a piece, 308 means the session is still open; the upload goes on from what the
        // storage reports holding, which may be less than was sent.
        return resumeFrom(committed, PelmarotError::httpError(308, "The storage did not keep the upload's bytes"));
    }
    auto error = classifyResponse(response);
    // A reply that classifyResponse leaves unnamed still needs an error, so one is built from its
    // status and body text.
    if (!error) error = PelmarotError::httpError(status, response.bodyText());
    // No reply, or a failure the session's retries did not mend: ask the
    // storage which bytes it has and go on from there.
    if (!response.status || *response.status >= 500 || *response.status == 408) return queryStatus(*error);
    // Any other status is not retried here; it goes through the shared failure handling with the
    // session's address.
    completeFailure(
        account_, uploadProcess(), true, *error,
        [weak = weak_from_this()](const ProcessType&, const PelmarotError& e) {
            if (auto self = weak.lock()) self->fail(e);
        },
        isBackendURL(settings_, response.url), sessionURL_);
}

void PelmarotCloudShare::queryStatus(const PelmarotError& cause) {
    // Each query counts as a recovery, and only progress in resumeFrom resets the count, so with
    // kMaxRecoveries at 5 the sixth query in a row fails with the original cause.
    if (++recoveries_ > kMaxRecoveries) {
        return completeFailure(
            account_, uploadProcess(), true, cause,
            [weak = weak_from_this()](const ProcessType&, const PelmarotError& e) {
                if (auto self = weak.lock()) self->fail(e);
            },
            false, sessionURL_);
    }
    http::Request request;
    request.method = "PUT";
    request.url = sessionURL_;
    // An unknown size is sent as 0.
    const auto total = fileStream_.totalFileSize().value_or(0);
    request.headers = {{"Content-Range", "bytes */" + std::to_string(total)}};
    std::weak_ptr<PelmarotCloudShare> weak = weak_from_this();
    session().send(std::move(request), [weak, cause](const http::Response& response) {
        auto self = weak.lock();
        if (!self || self->ended_) return;
        const int status = response.status.value_or(0);
        if (status == 200 || status == 201) return self->finish();
        if (status == 308) {
            auto committed =
                committedBytesFromRange(http::headerValueIgnoringCase(response.headers, "Range")).value_or(0);
            return self->resumeFrom(committed, cause);
        }
        // No reply or any 5xx status queries again, each time counted against kMaxRecoveries;
        // other statuses end the upload.
        if (!response.status || status >= 500) return self->queryStatus(cause);
        // The reply's own classification wins; otherwise the error that started the recovery is
        // reported.
        auto error = classifyResponse(response).value_or(cause);
        completeFailure(
            self->account_, uploadProcess(), true, error,
            [weak](const ProcessType&, const PelmarotError& e) {
                if (auto s = weak.lock()) s->fail(e);
            },
            false, self->sessionURL_);
    });
}

void PelmarotCloudShare::resumeFrom(std::uint64_t committed, const PelmarotError& causeIfStuck) {
    const auto total = fileStream_.totalFileSize().value_or(0);
    // Progress resets the recovery count. Without progress, only a storage holding less than the
    // stream has read counts as a recovery: with committed_ at 4 MiB, bytesRead at 6 MiB and the
    // storage reporting 4 MiB again, recoveries_ rises.
    if (committed > committed_) {
        committed_ = committed;
        recoveries_ = 0;
    } else if (committed < fileStream_.bytesRead() && ++recoveries_ > kMaxRecoveries) {
        // The storage keeps losing what we send.
        return fail(causeIfStuck);
    }
    // A storage that reports every byte without having closed the upload is asked again for its
    // final status instead of being sent more.
    if (committed >= total) return queryStatus(causeIfStuck);
    if (committed != fileStream_.bytesRead())
        spdlog::info("[PelmarotVideoShare] the storage holds {} bytes; resending from there", committed);
    // The stream moves to the storage's count, so the next piece starts right after the last byte
    // the storage holds, which may resend bytes already sent.
    if (!fileStream_.seek(committed)) return fail(PelmarotError::noInternetConnection());
    sendNextPiece();
}

void PelmarotCloudShare::finish() {
    if (ended_) return;
    ended_ = true;
    uploadProgress_->setProgressValue(1.0f);
    // Without a recorded start time the difference is zero; the fraction of a second is cut off.
    const auto seconds = static_cast<long long>(std::trunc(nowSeconds() - startTime_.value_or(nowSeconds())));
    spdlog::info("[PelmarotVideoShare] it took \"{}\" seconds to finish the upload", seconds);
    spdlog::info("[PelmarotVideoShare] uploading to Pelmarot complete");
    if (finishCallback) finishCallback(std::nullopt);
}

}  // namespace pm
