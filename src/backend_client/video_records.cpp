/*
 * Builds the JSON bodies sent to the backend about videos and shares, and decodes its replies.
 * Each decode returns none when the body is not a JSON object or a required string is missing.
 * Request bodies use ordered JSON, so keys go out in the order they are written, and optional
 * fields are written only when set. fetchVideo sends an authorized GET and narrows any failure to
 * its description text.
 */
#include "backend_client/video_records.h"

#include "backend_client/requests.h"

namespace pm {

using ojson = nlohmann::ordered_json;

ojson CreateVideo::toJSON() const {
    return ojson{{"deviceName", deviceName}, {"name", name}, {"storageMode", storageMode}};
}

std::optional<CreateVideoResult> CreateVideoResult::decode(const http::Bytes& body) {
    auto o = parseJSONObject(body);
    if (!o) return std::nullopt;
    // All four fields must be strings; a single missing one makes the whole result none rather
    // than a partial record.
    auto v = requiredString(*o, "videoId"), b = requiredString(*o, "bucket"), p = requiredString(*o, "path"),
         t = requiredString(*o, "token");
    // The identifier names the video in every later request's path.
    if (!v || !b || !p || !t || !isBackendIdShape(*v)) return std::nullopt;
    return CreateVideoResult{*v, *b, *p, *t};
}

std::optional<ThumbnailPathResult> ThumbnailPathResult::decode(const http::Bytes& body) {
    auto o = parseJSONObject(body);
    if (!o) return std::nullopt;
    auto t = requiredString(*o, "thumbnailId"), a = requiredString(*o, "originalUrl"),
         r = requiredString(*o, "resizedUrl");
    // Unlike the video and share identifiers, thumbnailId gets no shape check here.
    if (!t || !a || !r) return std::nullopt;
    return ThumbnailPathResult{*t, *a, *r};
}

ojson UpdateVideo::toJSON() const {
    // Starting from an empty object means an update with no field set yields "{}" rather than
    // null.
    ojson o = ojson::object();
    if (status) o["status"] = *status;
    if (rawUrl) o["rawUrl"] = *rawUrl;
    if (duration) o["duration"] = *duration;
    if (thumbnailId) o["thumbnailId"] = *thumbnailId;
    if (name) o["name"] = *name;
    return o;
}

ojson ShareVideo::toJSON() const {
    // videoId and name are always written, even when empty; the other three keys appear only when
    // set.
    ojson o{{"videoId", videoId}, {"name", name}};
    if (type) o["type"] = *type;
    if (data) o["data"] = *data;
    if (deviceName) o["deviceName"] = *deviceName;
    return o;
}

std::optional<ShareResponse> ShareResponse::decode(const http::Bytes& body) {
    auto o = parseJSONObject(body);
    if (!o) return std::nullopt;
    auto s = requiredString(*o, "shareId");
    // The identifier becomes the share link the user is given.
    if (!s || !isBackendIdShape(*s)) return std::nullopt;
    return ShareResponse{*s};
}

void fetchVideo(RequestAccount& account, const std::string& videoId, const ProcessType& process,
                std::function<void(const VideoJSONItem&)> success, std::function<void(const std::string&)> failure) {
    http::Request request;
    request.method = "GET";
    request.url = backendURL(account.settings(), {"videos", videoId});
    request.headers = authorizationHeaders(account);
    account.httpSession().send(std::move(request),
                               [&account, process, success, failure](const http::Response& response) {
                                   afValidateReply<VideoJSONItem>(
                                       account, process, true, response,
                                       [success](const VideoJSONItem& item) {
                                           if (success) success(item);
                                       },
                                       [failure](const ProcessType&, const PelmarotError& error) {
                                           // The caller gets only the error's description text,
                                           // not the process or the error value itself.
                                           if (failure) failure(error.description());
                                       });
                               });
}

}  // namespace pm
