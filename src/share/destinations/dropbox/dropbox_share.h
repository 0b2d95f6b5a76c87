#pragma once
// Uploads a movie to the linked Dropbox account over the Dropbox HTTP API
// (version 2): one upload for a file of at most 2 MiB, otherwise an upload
// session of 2 MiB pieces; then a shared link, rewritten to its raw form.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http/http_client.h"
#include "share/destinations/file_stream.h"
#include "share/sharable.h"

namespace pm {

class DropboxClient;

// A failed reply of the Dropbox API as a PelmarotError. `finish`: the reply
// of the session finish, whose own route errors have codes of their own.
PelmarotError mapDropboxError(const http::Response& response, bool finish = false);

class DropboxShare : public SharableClipType, public std::enable_shared_from_this<DropboxShare> {
public:
    // An upload to the account `client` holds the credentials of (it
    // outlives the upload).
    static std::shared_ptr<DropboxShare> make(std::filesystem::path location, const DropboxClient& client);

    void share() override;
    std::shared_ptr<Progressable> progress() const override { return uploadProgress_; }

    static std::string rawFileLink(const std::string& link);
    // The Dropbox path of the file: "/" + its file name.
    std::string dropboxPath() const;

private:
    DropboxShare(std::filesystem::path location, const DropboxClient& client);
    void uploadWholeFile();
    void uploadNextChunk();
    void startSession(std::vector<std::uint8_t> data, bool close);
    void appendToSession(std::vector<std::uint8_t> data, std::uint64_t offset);
    void finishSession(std::vector<std::uint8_t> data, std::uint64_t offset);
    void scheduleNextChunk();
    void generateShareLink(const std::string& storedName);
    void fail(const PelmarotError& error);
    // The signed-in client's token; none when no account is linked.
    std::optional<std::string> accessToken() const;
    // A request to the content host carrying `argument` and the account's
    // token; none, and the upload failed, when no account is linked.
    std::optional<http::Request> contentRequest(const nlohmann::json& argument);
    // The reply of a finished upload: the stored file's name, then its link.
    void storedFile(const http::Response& reply, bool finishing);
    void post(const std::string& url, http::Request request, std::function<void(const http::Response&)> done);

    std::filesystem::path location_;
    const DropboxClient& client_;
    std::shared_ptr<ProgressProvider> uploadProgress_ = std::make_shared<ProgressProvider>();
    float totalProgressValue_ = 0;
    FileStream fileStream_;
    std::optional<std::string> sesionId_;
    std::optional<double> startTime_;
    bool ended_ = false;
};

}  // namespace pm
