#pragma once
// Text set into an HTML page, as element text or a quoted attribute's value:
// the five characters that could end either become entities. Wholly inline:
// the local backend's program, which has no Qt, includes it too.
#include <string>

namespace pm::html {

inline std::string escape(const std::string& s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace pm::html
