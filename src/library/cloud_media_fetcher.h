#pragma once
// The user's cloud library as the backend lists it: the own videos, then the
// videos others shared with the user, both in the state "uploaded".
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "backend_client/errors.h"
#include "model/media.h"

namespace pm {

// What the cloud lists of one synchronisation hold: the readable records, and
// the identifiers of the records that were left out because they could not be
// read (a video the backend lists, whose record the program cannot take).
struct CloudVideoList {
    std::vector<VideoJSONItem> items;
    std::vector<std::string> unreadableIds;
    // A list whose every record could be read converts from its items.
    CloudVideoList(std::vector<VideoJSONItem> items = {},  // NOLINT(google-explicit-constructor)
                   std::vector<std::string> unreadableIds = {})
        : items(std::move(items)), unreadableIds(std::move(unreadableIds)) {}
};

// The whole cloud list of a synchronisation. Exactly one of the two closures
// runs, on the main queue.
class SyncableSource {
public:
    using Success = std::function<void(CloudVideoList)>;
    using Failure = std::function<void(const ProcessType&, const PelmarotError&)>;
    virtual ~SyncableSource() = default;
    // `silently`: a failure shows no alert (an invalid session still signs out).
    virtual void fetchItems(bool silently, Success success, Failure failure) = 0;
};

class RequestAccount;

class CloudMediaFetcher final : public SyncableSource {
public:
    // The lists of `account`: the requests carry its device token.
    explicit CloudMediaFetcher(RequestAccount& account) : account_(account) {}

    // A list reply is larger than the backend's other replies: a few hundred
    // bytes per video.
    static constexpr std::size_t kMaxListReplyBytes = std::size_t{256} * 1024 * 1024;

    // GET "/v1/videos", then (after it arrived) "/v1/shared_videos", each with
    // "status" = "uploaded"; success with the own list followed by the shared
    // one. A record of either list that cannot be read is left out (and
    // logged), its identifier, when it has a readable one, handed on with the
    // list; the rest of the list is kept. A failure of either request
    // (also a reply that is no JSON list) calls `failure`; the second
    // request is not sent after the first failed.
    void fetchItems(bool silently, Success success, Failure failure) override;
    // One GET of the list at `url` (an absolute address).
    void fetch(const std::string& url, bool silently, Success success, Failure failure);

private:
    RequestAccount& account_;
};

}  // namespace pm
