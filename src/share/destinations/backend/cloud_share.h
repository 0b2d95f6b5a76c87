#pragma once
// Uploads a movie to the backend's cloud storage: asks for a signed address,
// opens a resumable session there and sends the file in pieces of 2 MiB with
// their "Content-Range", checking after every piece which bytes the storage
// holds and sending again what it lacks.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend_client/video_records.h"
#include "platform/defaults.h"
#include "platform/http/http_client.h"
#include "share/destinations/file_stream.h"
#include "share/sharable.h"

namespace pm {

struct PelmarotVideoUploadResult {
    std::string url;
    static std::optional<PelmarotVideoUploadResult> decode(const http::Bytes& body);
};

class PelmarotCloudShare : public SharableClipType, public std::enable_shared_from_this<PelmarotCloudShare> {
public:
    // The upload of `location` into the video `bucketInfo`, asked for with
    // the device token of `account` (the account that registered the video).
    // `settings` (the retry delay's setting, kRetryDelayKey) must outlive
    // the upload.
    static std::shared_ptr<PelmarotCloudShare> make(std::filesystem::path location, CreateVideoResult bucketInfo,
                                                    RequestAccount& account, const UserDefaults& settings);

    void share() override;
    std::shared_ptr<Progressable> progress() const override { return uploadProgress_; }
    // Opens the session at an already signed address and sends the file
    // (the part of share() after the address has arrived).
    void shareTo(const std::string& signedURL);
    // Goes on with a session opened earlier (by an earlier run of the
    // program): asks the storage which bytes it holds and sends the rest. A
    // session the storage no longer knows, or whose address cannot be reached
    // (nothing answers there, or another account's program holds its port:
    // it is sent nothing), is replaced by a new one for the same video, sent
    // from the first byte.
    void resume(const std::string& sessionURL) override;
    // Told the session's address as soon as the storage opened it. The
    // address is a secret: whoever holds it can write the video.
    std::function<void(const std::string& sessionURL)> sessionOpened;

    // The retry policy of the uploader's own session (tests shorten the back-off).
    static http::RetryPolicy& defaultRetryPolicy();
    // The setting that, when set, replaces the policy's first back-off (in
    // seconds; the later ones keep doubling): a nearby storage that is down
    // for good is given up on sooner.
    static constexpr const char* kRetryDelayKey = "UploadRetryDelaySeconds";
    // How many times in a row a piece may be recovered without the storage
    // gaining a byte before the upload fails.
    static constexpr int kMaxRecoveries = 5;

    void requestUploadURL(std::function<void(const std::string&)> completion);
    void startUploadSession(const std::string& url, std::function<void(const std::string&)> completion);

private:
    PelmarotCloudShare(std::filesystem::path location, CreateVideoResult bucketInfo, RequestAccount& account,
                       const UserDefaults& settings);
    http::Session& session();
    void sendNextPiece();
    void upload(ByteRange range, std::uint64_t total);
    void handlePieceReply(const http::Response& response, ByteRange range, std::uint64_t total);
    void queryStatus(const PelmarotError& cause);
    void sessionReady(const std::string& sessionURL);
    void resumeFrom(std::uint64_t committed, const PelmarotError& causeIfStuck);
    // A new session for the same video, sent from the first byte.
    void startAnew();
    void finish();
    void fail(const PelmarotError& error);

    std::filesystem::path location_;
    std::shared_ptr<ProgressProvider> uploadProgress_ = std::make_shared<ProgressProvider>();
    std::optional<double> startTime_;
    CreateVideoResult bucketInfo_;
    RequestAccount& account_;
    const UserDefaults& settings_;
    FileStream fileStream_;
    std::unique_ptr<http::Session> session_;
    std::string sessionURL_;
    std::uint64_t committed_ = 0;
    int recoveries_ = 0;
    bool ended_ = false;
};

// The storage's "Range" header ("bytes=0-N"): how many bytes it holds from
// the start; none when the text is not of that form.
std::optional<std::uint64_t> committedBytesFromRange(const std::optional<std::string>& range);

}  // namespace pm
