/*
 * Makes a log fit to leave the computer. Each line first has the known secrets replaced literally,
 * longest first, and then passes through five regular-expression rules that replace credentials,
 * values of secret-named fields and e-mail addresses with kRemoved. writeRedactedLogCopy reads the
 * log, redacts the whole text and writes it atomically into the given folder, reporting a failure
 * through the optional error string.
 */
#include "app/preferences/log_redaction.h"

#include <algorithm>
#include <regex>

#include "platform/files.h"

namespace pm {

namespace fs = std::filesystem;

namespace {

const std::string kRemoved = "[removed]";

struct Rule {
    std::regex pattern;
    std::string replacement;
};

const std::vector<Rule>& rules() {
    // Built once on the first call as a function-local static, so its initialisation is
    // thread-safe; icase lets field names, "Bearer" and "Authorization" match in any letter case.
    static const std::vector<Rule> list = [] {
        const auto flags = std::regex::ECMAScript | std::regex::icase | std::regex::optimize;
        // Names of fields that carry credentials.
        const std::string secretName =
            R"([A-Za-z0-9_\-]*(?:token|secret|password|passwd|signature|credential|session)[A-Za-z0-9_\-]*|key|api_?key|sig|code)";
        // Order matters here. The Authorization rule removes the rest of the line up to a quote,
        // so "Authorization: Bearer abc" becomes "Authorization: [removed]" before the Bearer rule
        // sees it. The field rule turns "?access_token=abc&x=1" into
        // "?access_token=[removed]&x=1".
        return std::vector<Rule>{
            // "Authorization: ..." and "Bearer ..." credentials.
            {std::regex(R"((authorization\s*[:=]\s*)[^\r\n"]+)", flags), "$1" + kRemoved},
            {std::regex(R"((bearer\s+)[^\s"',;]+)", flags), "$1" + kRemoved},
            // name=value in addresses and key=value text.
            {std::regex("((?:^|[?&;\\s,(\\[{])(?:" + secretName + ")=)[^&\\s\"',;)\\]}]+", flags), "$1" + kRemoved},
            // "name": "value" in JSON.
            {std::regex("(\"(?:" + secretName + ")\"\\s*:\\s*\")[^\"]*(\")", flags), "$1" + kRemoved + "$2"},
            // E-mail addresses (also ones without a dot in the host, such as
            // the local backend's).
            {std::regex(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9\-]+(?:\.[A-Za-z0-9\-]+)*)", flags), kRemoved},
        };
    }();
    return list;
}

void replaceAll(std::string& text, const std::string& needle) {
    if (needle.empty()) return;
    std::size_t at = 0;
    while ((at = text.find(needle, at)) != std::string::npos) {
        text.replace(at, needle.size(), kRemoved);
        // Searching resumes after the inserted text, so a needle found inside "[removed]" is not
        // replaced again.
        at += kRemoved.size();
    }
}

}  // namespace

std::string redactLogText(const std::string& text, const std::vector<std::string>& knownSecrets) {
    std::string out;
    out.reserve(text.size());
    // Line by line: the patterns never span lines, and a long log stays cheap.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool hasNewline = end != std::string::npos;
        if (!hasNewline) end = text.size();
        std::string line = text.substr(start, end - start);
        // Known secrets first: a rule may otherwise cut one in two.
        std::vector<std::string> secrets = knownSecrets;
        // Longest first: with "abcd" and "abcdef", replacing "abcd" first would leave
        // "[removed]ef".
        std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
        for (const auto& s : secrets)
            if (s.size() >= 4) replaceAll(line, s);
        for (const auto& rule : rules()) line = std::regex_replace(line, rule.pattern, rule.replacement);
        out += line;
        if (hasNewline) out += '\n';
        start = end + 1;
    }
    return out;
}

std::optional<fs::path> writeRedactedLogCopy(const std::optional<fs::path>& log, const fs::path& folder,
                                             const std::vector<std::string>& knownSecrets, std::string* error) {
    std::string text;
    fs::path name = "pelmarot.log";
    // Without a log the text stays empty, so an empty file named pelmarot.log is written.
    if (log) {
        if (!readFile(*log, text)) {
            if (error) *error = "the log file could not be read";
            return std::nullopt;
        }
        name = log->filename();
    }
    const fs::path copy = folder / name;
    std::string writeError;
    if (!writeFileAtomically(copy, redactLogText(text, knownSecrets), &writeError)) {
        if (error) *error = writeError.empty() ? "the copy of the log could not be written" : writeError;
        return std::nullopt;
    }
    return copy;
}

}  // namespace pm
