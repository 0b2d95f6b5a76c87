#pragma once
// A multipart/form-data body (RFC 7578) read as it arrives: each part's name,
// file name and content type, and its content up to a bound per part (the
// rest is only counted), so a large attachment costs no memory.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pm::localbackend {

struct FormPart {
    std::string name, filename, contentType;
    std::string content;     // its first bytes, up to the reader's bound
    std::uint64_t size = 0;  // all its bytes
};

class FormReader {
public:
    // The boundary a "multipart/form-data" content type names, or nullopt.
    static std::optional<std::string> boundaryOf(const std::string& contentType);

    FormReader(std::string boundary, std::size_t maxHeldPerPart);
    // Takes the next bytes of the body; false once it is no form (a part's
    // head malformed or too long, or bytes after the delimiter that are not
    // its continuation).
    bool feed(const char* data, std::size_t size);
    // The closing delimiter arrived: the form is whole.
    bool finished() const { return state_ == State::done; }
    const std::vector<FormPart>& parts() const { return parts_; }
    // Called with each part as its head arrives (before its content).
    std::vector<FormPart>& parts() { return parts_; }

    static constexpr std::size_t kMaxPartHead = std::size_t{8} * 1024;

private:
    enum class State { preamble, afterDelimiter, partHead, content, done, failed };
    bool step();  // false: wants more bytes
    bool parseHead(const std::string& head);
    void keep(const char* data, std::size_t size);

    std::string dashBoundary_;  // "--" boundary
    std::string delimiter_;     // CR LF "--" boundary
    std::size_t maxHeld_;
    State state_ = State::preamble;
    std::string buffer_;  // bytes not placed yet
    std::vector<FormPart> parts_;
};

}  // namespace pm::localbackend
