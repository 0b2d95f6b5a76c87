#include "library/cloud_media_fetcher.h"

#include <spdlog/spdlog.h>

#include <memory>

#include "backend_client/requests.h"
#include "library/video_list_decoder.h"
#include "platform/http/http_client.h"

namespace pm {

namespace {

// The reply of a list request: a JSON array of video records. A record
// that cannot be read (another account may have shared a video whose record
// carries a name that is a number) is left out and logged; the rest of the
// list stands. The items are handed on, not copied.
struct VideoList {
    mutable std::vector<VideoJSONItem> items;
    std::size_t skipped = 0;
    std::vector<std::string> problems;
    mutable std::vector<std::string> unreadableIds;
    static std::optional<VideoList> decode(const http::Bytes& body) {
        auto list = decodeVideoList(body);
        if (!list) return std::nullopt;
        return VideoList{std::move(list->items), list->skipped, std::move(list->problems),
                         std::move(list->unreadableIds)};
    }
};

// The last part of the list's address, for the log ("shared_videos").
std::string listName(const std::string& url) {
    const auto slash = url.find_last_of('/');
    return slash == std::string::npos ? url : url.substr(slash + 1);
}

void fetchList(RequestAccount& account, const std::string& url, bool silently, SyncableSource::Success success,
               SyncableSource::Failure failure) {
    http::Request request;
    request.method = "GET";
    request.url = url + "?status=" + http::percentEncode("uploaded");
    request.headers = authorizationHeaders(account);
    request.maxReplyBytes = CloudMediaFetcher::kMaxListReplyBytes;
    account.httpSession().send(std::move(request), [&account, silently, name = listName(url),
                                                    success = std::move(success),
                                                    failure = std::move(failure)](const http::Response& response) {
        // Exactly one closure runs: a failure reaches `failure` even when the
        // caller gave none for success.
        afValidateReply<VideoList>(
            account, ProcessType::FileList(), !silently, response,
            [&success, &name](const VideoList& list) {
                if (list.skipped > 0) {
                    spdlog::warn("[Library] Left out {} record(s) of the list {} that could not be read; kept {}",
                                 list.skipped, name, list.items.size());
                    for (const auto& problem : list.problems) spdlog::warn("[Library] {}: {}", name, problem);
                }
                if (success) success(CloudVideoList(std::move(list.items), std::move(list.unreadableIds)));
            },
            [&failure](const ProcessType& process, const PelmarotError& error) {
                if (failure) failure(process, error);
            });
    });
}

}  // namespace

void CloudMediaFetcher::fetch(const std::string& url, bool silently, Success success, Failure failure) {
    fetchList(account_, url, silently, std::move(success), std::move(failure));
}

void CloudMediaFetcher::fetchItems(bool silently, Success success, Failure failure) {
    auto failed = std::make_shared<Failure>(std::move(failure));
    fetchList(
        account_, backendURL(account_.settings(), {"videos"}), silently,
        [&account = account_, silently, success = std::move(success), failed](CloudVideoList own) mutable {
            auto ownList = std::make_shared<CloudVideoList>(std::move(own));
            fetchList(
                account, backendURL(account.settings(), {"shared_videos"}), silently,
                [ownList, success](CloudVideoList shared) {
                    CloudVideoList all = std::move(*ownList);
                    all.items.insert(all.items.end(), std::make_move_iterator(shared.items.begin()),
                                     std::make_move_iterator(shared.items.end()));
                    all.unreadableIds.insert(all.unreadableIds.end(), shared.unreadableIds.begin(),
                                             shared.unreadableIds.end());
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
