#pragma once
// The JSON records exchanged with the backend about a video and its share,
// and the read of one video record.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend_client/errors.h"
#include "model/media.h"
#include "platform/http/http_client.h"

namespace pm {

class RequestAccount;

struct CreateVideo {
    std::string deviceName, name, storageMode;
    nlohmann::ordered_json toJSON() const;
};

struct CreateVideoResult {
    std::string videoId, bucket, path, token;
    static std::optional<CreateVideoResult> decode(const http::Bytes& body);
};

struct ThumbnailPathResult {
    std::string thumbnailId, originalUrl, resizedUrl;
    static std::optional<ThumbnailPathResult> decode(const http::Bytes& body);
};

struct UpdateVideo {
    std::optional<std::string> status, rawUrl;
    std::optional<float> duration;
    std::optional<std::string> thumbnailId, name;
    nlohmann::ordered_json toJSON() const;
};

struct UpdateVideoResult {
    static std::optional<UpdateVideoResult> decode(const http::Bytes&) { return UpdateVideoResult{}; }
};

struct ShareVideo {
    std::string videoId, name;
    std::optional<std::string> type;
    std::optional<std::vector<std::string>> data;
    std::optional<std::string> deviceName;
    nlohmann::ordered_json toJSON() const;
};

struct ShareResponse {
    std::string shareId;
    static std::optional<ShareResponse> decode(const http::Bytes& body);
};

// GET "/v1/videos/<id>" with the device token of `account`; the closures run
// on the main queue. A success reply whose body is no video record fails.
void fetchVideo(RequestAccount& account, const std::string& videoId, const ProcessType& process,
                std::function<void(const VideoJSONItem&)> success, std::function<void(const std::string&)> failure);

}  // namespace pm
