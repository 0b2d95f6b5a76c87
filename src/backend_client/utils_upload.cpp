/*
 * Uploads one picture file. The bytes are read on the worker queue. Every check, the request and
 * the reply handling then happen on the main queue, so each closure the caller passed runs there.
 * A file that is missing, unreadable or empty, and an address refused by http::isPermittedURL,
 * both end in the failure closure before any request is made. Otherwise the reply goes through
 * afValidate with an empty reply type, so success carries no data.
 */
#include "backend_client/utils_upload.h"

#include <spdlog/spdlog.h>

#include <fstream>

#include "platform/dispatch.h"

namespace pm::Utils {

void uploadImage(RequestAccount& account, Queue& workers, const ProcessType& process, const std::string& path,
                 const std::string& url, std::function<void()> success, FailureHandler failure) {
    workers.async([&account, process, path, url, success, failure] {
        std::ifstream in(path, std::ios::binary);
        http::Bytes data;
        // A stream that failed to open leaves data empty, which the main queue then treats like an
        // empty file.
        if (in) data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        mainQueue().async([&account, process, path, url, success, failure, data = std::move(data)]() mutable {
            if (data.empty()) {
                spdlog::error("[Upload] the picture could not be read; nothing is uploaded");
                if (failure) failure(process, PelmarotError::underlying("The picture could not be read"));
                return;
            }
            if (!http::isPermittedURL(url)) {
                spdlog::error("[Upload] the upload address is not allowed");
                if (failure) failure(process, PelmarotError::underlying("The upload address is not valid"));
                return;
            }
            http::Request request;
            request.method = "PUT";
            request.url = url;
            request.timeoutSeconds = 60;
            request.headers = {{"Content-Type", "image/jpeg"}};
            request.body = std::move(data);
            account.httpSession().send(std::move(request),
                                       [&account, process, success, failure](const http::Response& response) {
                                           // The classified response decides between the success
                                           // and failure closures; EmptyReply{} is the value
                                           // handed on when it succeeds.
                                           afValidate<EmptyReply>(
                                               account, process, EmptyReply{}, true, classifyResponse(response),
                                               [success](const EmptyReply&) {
                                                   if (success) success();
                                               },
                                               failure, isBackendURL(account.settings(), response.url));
                                       });
        });
    });
}

}  // namespace pm::Utils
