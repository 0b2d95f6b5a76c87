/*
 * Builds multipart/form-data request bodies. A MultipartFormData holds its parts and one boundary,
 * and partHeader renders each part's boundary line and headers. contentLength, encode and
 * encodeInto all lay out the same bytes: for each part its header, its contents and a CRLF, then
 * one closing boundary line. encodeInto measures the body first, then either builds it in memory
 * or writes the same bytes to a temporary file that the request streams and removes once it has
 * ended.
 */
#include "platform/http/multipart.h"

#include <fstream>
#include <map>
#include <random>

#include "platform/folders.h"

namespace pm::http {

namespace {

// Sixteen hex digits from std::random_device after a fixed prefix; encodeInto also uses it to name
// its temporary file.
std::string randomBoundary() {
    static const char* digits = "0123456789abcdef";
    std::random_device rd;
    std::string s = "pelmarot.boundary.";
    for (int i = 0; i < 16; ++i) s.push_back(digits[rd() % 16]);
    return s;
}

// Escapes the three characters that would end the quoted name or filename or break the header
// line, as %22, %0D and %0A.
std::string quoted(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out.push_back(c);
    }
    return out;
}

// None when the file cannot be opened; otherwise every byte of it, read into memory.
std::optional<Bytes> readWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

std::string mimeTypeForPath(const std::filesystem::path& path) {
    static const std::map<std::string, std::string> table{
        {".txt", "text/plain"}, {".log", "text/plain"},      {".json", "application/json"},
        {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},     {".png", "image/png"},
        {".mp4", "video/mp4"},  {".zip", "application/zip"}, {".html", "text/html"}};
    std::string ext = path.extension().string();
    // Lowercased so that ".JPG" finds the ".jpg" entry; the extension includes its dot, and a name
    // without one gives an empty key and so octet-stream.
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto it = table.find(ext);
    return it == table.end() ? "application/octet-stream" : it->second;
}

// An empty boundary asks for a random one.
MultipartFormData::MultipartFormData(std::string boundary)
    : boundary_(boundary.empty() ? randomBoundary() : std::move(boundary)) {}

std::string MultipartFormData::partHeader(const FormPart& part) const {
    std::string h = "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + quoted(part.name) + "\"";
    if (part.fileName) h += "; filename=\"" + quoted(*part.fileName) + "\"";
    h += "\r\n";
    if (part.contentType) h += "Content-Type: " + *part.contentType + "\r\n";
    h += "\r\n";
    return h;
}

std::optional<std::size_t> MultipartFormData::contentLength() const {
    std::size_t total = 0;
    for (const auto& p : parts_) {
        // The 2 is the CRLF written after each part's contents.
        total += partHeader(p).size() + 2;
        if (p.file) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(*p.file, ec);
            // One file part whose size cannot be read makes the whole length unknown.
            if (ec) return std::nullopt;
            total += size;
        } else {
            total += p.data.size();
        }
    }
    // The closing line "--" + boundary + "--\r\n" adds 6 bytes: a 20-character boundary and one
    // 10-byte data part with a 60-byte header give 60 + 10 + 2 + 26 = 98.
    return total + boundary_.size() + 6;
}

std::optional<Bytes> MultipartFormData::encode() const {
    Bytes out;
    auto append = [&out](const std::string& s) { out.insert(out.end(), s.begin(), s.end()); };
    for (const auto& p : parts_) {
        append(partHeader(p));
        if (p.file) {
            auto data = readWhole(*p.file);
            if (!data) return std::nullopt;
            out.insert(out.end(), data->begin(), data->end());
        } else {
            out.insert(out.end(), p.data.begin(), p.data.end());
        }
        append("\r\n");
    }
    append("--" + boundary_ + "--\r\n");
    return out;
}

bool MultipartFormData::encodeInto(Request& request, std::size_t memoryThreshold) const {
    const auto length = contentLength();
    // Measuring first means an unreadable file part fails before the request gets its header.
    if (!length) return false;
    request.headers.push_back({"Content-Type", contentType()});
    // At or below the threshold the whole body is built in memory.
    if (*length <= memoryThreshold) {
        auto body = encode();
        if (!body) return false;
        request.body = std::move(*body);
        return true;
    }
    // Large bodies go through a private temporary file, streamed when sent.
    const auto path = folders::temporaryDirectory() / ("pelmarot-multipart-" + randomBoundary());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    // Restricted to owner read and write, since the file holds the body's contents.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    for (const auto& p : parts_) {
        const auto h = partHeader(p);
        out.write(h.data(), static_cast<std::streamsize>(h.size()));
        if (p.file) {
            std::ifstream in(*p.file, std::ios::binary);
            if (!in) return false;
            // Copies the file part through its stream buffer rather than loading it whole.
            out << in.rdbuf();
        } else {
            out.write(reinterpret_cast<const char*>(p.data.data()), static_cast<std::streamsize>(p.data.size()));
        }
        out.write("\r\n", 2);
    }
    const auto tail = "--" + boundary_ + "--\r\n";
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    // Checked once after all writes, as the stream's state keeps any earlier failure.
    if (!out) return false;
    // The request streams this file and deletes it once it has ended.
    request.bodyFile = path;
    request.removeBodyFileWhenDone = true;
    return true;
}

}  // namespace pm::http
