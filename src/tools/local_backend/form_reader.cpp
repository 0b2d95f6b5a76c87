/*
 * Parses a multipart/form-data body as it arrives. feed appends bytes to a buffer and runs step
 * until it needs more, moving through the preamble, delimiter, part head and content states. Each
 * part head becomes a new FormPart at the end of parts_, and keep credits content bytes to that
 * last part, counting all of them but holding only the first maxHeld_. Bytes that could start a
 * delimiter stay in the buffer, so a delimiter split across two feeds is still found. After done,
 * more bytes are ignored; after failed, feed keeps returning false.
 */
#include "tools/local_backend/form_reader.h"

#include <algorithm>
#include <cctype>

namespace pm::localbackend {

namespace {

std::string formLower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string formTrim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The parameters after the first ';' of a header value: name=value or
// name="quoted value" (as form writers send them: a quote inside is %22,
// a backslash is itself).
std::vector<std::pair<std::string, std::string>> parameters(const std::string& value) {
    // The search starts at the first ';', so the main value (such as "form-data") is never
    // returned as a parameter.
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t at = value.find(';');
    while (at != std::string::npos && at < value.size()) {
        ++at;
        const auto eq = value.find('=', at);
        // A parameter without '=' ends the parse; the parameters before it are kept.
        if (eq == std::string::npos) break;
        const std::string name = formLower(formTrim(value.substr(at, eq - at)));
        std::size_t i = eq + 1;
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        std::string v;
        if (i < value.size() && value[i] == '"') {
            // A quoted value is copied up to the next quote with no escapes. An unclosed quote
            // takes the rest of the value, and the search for ';' then starts at the end, which
            // stops the loop.
            for (++i; i < value.size() && value[i] != '"'; ++i) v.push_back(value[i]);
            at = value.find(';', i);
        } else {
            const auto end = value.find(';', i);
            v = formTrim(value.substr(i, end == std::string::npos ? std::string::npos : end - i));
            at = end;
        }
        out.emplace_back(name, v);
    }
    return out;
}

}  // namespace

std::optional<std::string> FormReader::boundaryOf(const std::string& contentType) {
    if (formLower(formTrim(contentType.substr(0, contentType.find(';')))) != "multipart/form-data") return std::nullopt;
    for (const auto& [name, value] : parameters(contentType))
        if (name == "boundary" && !value.empty() && value.size() <= 70) return value;
    return std::nullopt;
}

// The first delimiter may open the body with no CR LF before it. Later delimiters include their
// leading CR LF, so that CR LF is never taken as content.
FormReader::FormReader(std::string boundary, std::size_t maxHeldPerPart)
    : dashBoundary_("--" + boundary), delimiter_("\r\n--" + boundary), maxHeld_(maxHeldPerPart) {}

bool FormReader::feed(const char* data, std::size_t size) {
    if (state_ == State::failed) return false;
    if (state_ == State::done) return true;  // the epilogue is ignored
    buffer_.append(data, size);
    while (step()) {}
    return state_ != State::failed;
}

void FormReader::keep(const char* data, std::size_t size) {
    FormPart& part = parts_.back();
    part.size += size;
    // With maxHeld_ 1024 and a 3000-byte part fed in any pieces, content holds the first 1024
    // bytes and size reaches 3000.
    if (part.content.size() < maxHeld_) part.content.append(data, std::min(size, maxHeld_ - part.content.size()));
}

bool FormReader::step() {
    switch (state_) {
        case State::preamble: {
            // Before the first delimiter: anything, which is dropped.
            const auto at = buffer_.find(dashBoundary_);
            if (at == std::string::npos) {
                // Only the last size-1 bytes are kept. With "--XYZ" (5 bytes) and a 12-byte buffer
                // that does not contain it, 8 bytes are dropped and 4 stay, enough to complete a
                // match with the next feed.
                if (buffer_.size() >= dashBoundary_.size()) buffer_.erase(0, buffer_.size() - dashBoundary_.size() + 1);
                return false;
            }
            buffer_.erase(0, at + dashBoundary_.size());
            state_ = State::afterDelimiter;
            return true;
        }
        case State::afterDelimiter:
            if (buffer_.size() < 2) return false;
            // "--" right after a delimiter marks the closing delimiter; the buffered rest and any
            // later bytes are ignored.
            if (buffer_.compare(0, 2, "--") == 0) {
                buffer_.clear();
                state_ = State::done;
                return false;
            }
            if (buffer_.compare(0, 2, "\r\n") != 0) {
                state_ = State::failed;
                return false;
            }
            buffer_.erase(0, 2);
            state_ = State::partHead;
            return true;
        case State::partHead: {
            // A part without headers starts with its blank line at once.
            if (buffer_.size() < 2) return false;
            // The head runs up to the first blank line; a buffer that already starts with CR LF is
            // a part with no headers, so end is 0.
            const auto end = buffer_.compare(0, 2, "\r\n") == 0 ? 0 : buffer_.find("\r\n\r\n");
            if (end == std::string::npos) {
                // With no blank line yet and more than kMaxPartHead bytes buffered, the form
                // fails, so a head that never ends cannot grow the buffer without limit.
                if (buffer_.size() > kMaxPartHead) state_ = State::failed;
                return false;
            }
            if (end > kMaxPartHead || !parseHead(buffer_.substr(0, end))) {
                state_ = State::failed;
                return false;
            }
            // The head's lines and its blank line are dropped together (end+4); for a part with no
            // headers, only the lone CR LF is dropped.
            buffer_.erase(0, end == 0 ? 2 : end + 4);
            state_ = State::content;
            return true;
        }
        case State::content: {
            const auto at = buffer_.find(delimiter_);
            if (at == std::string::npos) {
                // All but what may be the start of a delimiter is content.
                if (buffer_.size() >= delimiter_.size()) {
                    // The same hold-back as in the preamble: with "\r\n--XYZ" (7 bytes) and 100
                    // buffered bytes, 94 go to the part and 6 wait.
                    const std::size_t n = buffer_.size() - delimiter_.size() + 1;
                    keep(buffer_.data(), n);
                    buffer_.erase(0, n);
                }
                return false;
            }
            keep(buffer_.data(), at);
            buffer_.erase(0, at + delimiter_.size());
            state_ = State::afterDelimiter;
            return true;
        }
        case State::done:
        case State::failed: return false;
    }
    return false;
}

bool FormReader::parseHead(const std::string& head) {
    FormPart part;
    std::size_t at = 0;
    // Lines split at CR LF. A line with no colon, or with nothing before it, fails the whole form.
    // Headers other than the two below are ignored, and a repeated one keeps its last value.
    while (at < head.size()) {
        auto end = head.find("\r\n", at);
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(at, end - at);
        at = end + 2;
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0) return false;
        const std::string name = formLower(formTrim(line.substr(0, colon)));
        const std::string value = formTrim(line.substr(colon + 1));
        if (name == "content-disposition") {
            for (const auto& [key, v] : parameters(value)) {
                if (key == "name") part.name = v;
                if (key == "filename") part.filename = v;
            }
        } else if (name == "content-type") {
            part.contentType = value;
        }
    }
    // A part is added only after its whole head has parsed, so parts_ never holds a part from a
    // rejected head.
    parts_.push_back(std::move(part));
    return true;
}

}  // namespace pm::localbackend
