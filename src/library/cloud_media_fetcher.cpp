#include "library/cloud_media_fetcher.h"

#include <memory>

#include "backend_client/requests.h"
#include "library/video_list_decoder.h"
#include "platform/http/http_client.h"

namespace pm {

namespace {

// The reply of a list request: a JSON array of video records, each of which
// must decode. The items are handed on, not copied.
struct VideoList {
    mutable std::vector<VideoJSONItem> items;
    static std::optional<VideoList> decode(const http::Bytes& body) {
        auto items = decodeVideoList(body);
        if (!items) return std::nullopt;
        return VideoList{std::move(*items)};
    }
};

}  // namespace

void CloudMediaFetcher::fetch(const std::string& url, bool silently, Success success, Failure failure) {
    http::Request request;
    request.method = "GET";
    request.url = url + "?status=" + http::percentEncode("uploaded");
    request.headers = authorizationHeaders();
    request.maxReplyBytes = kMaxListReplyBytes;
    http::sharedSession().send(std::move(request), [silently, success = std::move(success),
                                                    failure = std::move(failure)](const http::Response& response) {
        // Exactly one closure runs: a failure reaches `failure` even when the
        // caller gave none for success.
        afValidateReply<VideoList>(
            ProcessType::FileList(), !silently, response,
            [&success](const VideoList& list) {
                if (success) success(std::move(list.items));
            },
            [&failure](const ProcessType& process, const PelmarotError& error) {
                if (failure) failure(process, error);
            });
    });
}

void CloudMediaFetcher::fetchItems(bool silently, Success success, Failure failure) {
    auto failed = std::make_shared<Failure>(std::move(failure));
    fetch(
        backendURL({"videos"}), silently,
        [silently, success = std::move(success), failed](std::vector<VideoJSONItem> own) mutable {
            auto ownList = std::make_shared<std::vector<VideoJSONItem>>(std::move(own));
            fetch(
                backendURL({"shared_videos"}), silently,
                [ownList, success](std::vector<VideoJSONItem> shared) {
                    std::vector<VideoJSONItem> all = std::move(*ownList);
                    all.insert(all.end(), std::make_move_iterator(shared.begin()),
                               std::make_move_iterator(shared.end()));
                    if (success) success(std::move(all));
                },
                [failed](const ProcessType& p, const PelmarotError& e) {
                    if (*failed) (*failed)(p, e);
                });
        },
        [failed](const ProcessType& p, const PelmarotError& e) {
            if (*failed) (*failed)(p, e);
        });
}

}  // namespace pm
