#pragma once
// multipart/form-data bodies (RFC 7578), built in memory up to a limit and in
// a temporary file above it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/http_client.h"

namespace pm::http {

struct FormPart {
    std::string name;
    Bytes data;                                 // the contents, or
    std::optional<std::filesystem::path> file;  // a file read when encoding
    std::optional<std::string> fileName;
    std::optional<std::string> contentType;
};

// The content type a file name's extension suggests ("application/octet-stream"
// when unknown).
std::string mimeTypeForPath(const std::filesystem::path& path);

class MultipartFormData {
public:
    static constexpr std::size_t kDefaultMemoryThreshold = 10'000'000;
    explicit MultipartFormData(std::string boundary = {});

    void append(FormPart part) { parts_.push_back(std::move(part)); }
    const std::vector<FormPart>& parts() const { return parts_; }
    const std::string& boundary() const { return boundary_; }
    std::string contentType() const { return "multipart/form-data; boundary=" + boundary_; }

    // Size of the encoded body; none when a file part cannot be read.
    std::optional<std::size_t> contentLength() const;
    // Puts the encoded body into the request (in memory, or in a temporary
    // file when larger than the threshold) and sets its Content-Type. False
    // when a file part cannot be read.
    bool encodeInto(Request& request, std::size_t memoryThreshold = kDefaultMemoryThreshold) const;
    std::optional<Bytes> encode() const;

private:
    std::string partHeader(const FormPart& part) const;
    std::vector<FormPart> parts_;
    std::string boundary_;
};

}  // namespace pm::http
