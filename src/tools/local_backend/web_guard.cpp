/*
 * Screens each request to the local backend by its head and stamps protective headers on each
 * reply. checkHostAndOrigin walks every Host header first, so a duplicated or foreign Host yields
 * 421 before the method is looked at. Only then does a method other than GET, HEAD or OPTIONS face
 * the Origin test, which falls back to Sec-Fetch-Site when Origin is absent. guardForBrowsers
 * wires both halves into a GuardedServer: the head check through its originCheck member, the reply
 * headers through the post-routing handler.
 */
#include "tools/local_backend/web_guard.h"

#include <algorithm>
#include <cctype>

namespace pm::localbackend {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Whether `host` ("127.0.0.1:8765", "localhost") names this server.
bool namesThisServer(const std::string& hostHeader, int port) {
    const std::string host = lower(hostHeader);
    const std::string portText = std::to_string(port);
    for (const std::string name : {"127.0.0.1", "localhost"})
        if (host == name || host == name + ":" + portText) return true;
    return false;
}

bool isOwnOrigin(const std::string& origin, int port) {
    const std::string o = lower(origin);
    const std::string portText = std::to_string(port);
    return o == "http://127.0.0.1:" + portText || o == "http://localhost:" + portText;
}

}  // namespace

int checkHostAndOrigin(const RequestHead& head, int port, const std::vector<std::string>& nullOriginPaths) {
    int hosts = 0;
    for (const auto& [name, value] : head.headers) {
        if (lower(name) != "host") continue;
        // A second Host header is refused even when it names this server. A request with no Host
        // header at all leaves hosts at 0 and passes this loop.
        if (++hosts > 1 || !namesThisServer(value, port)) return 421;
    }
    static const std::vector<std::string> safe{"GET", "HEAD", "OPTIONS"};
    // The comparison is case-sensitive, so "get" goes on to the origin test.
    if (std::find(safe.begin(), safe.end(), head.method) != safe.end()) return 0;
    if (const auto origin = head.header("Origin")) {
        if (isOwnOrigin(*origin, port)) return 0;
        const bool mayBeNull =
            std::find(nullOriginPaths.begin(), nullOriginPaths.end(), head.path) != nullOriginPaths.end();
        // A foreign origin always gets 403; the literal "null" passes only when the path exactly
        // equals an entry of nullOriginPaths.
        return *origin == "null" && mayBeNull ? 0 : 403;
    }
    // A browser that leaves Origin out still says where the request comes from.
    if (const auto site = head.header("Sec-Fetch-Site")) {
        const std::string s = lower(*site);
        // Any other value, such as "cross-site", is refused; an absent header lets the request
        // through.
        if (s != "same-origin" && s != "none") return 403;
    }
    return 0;
}

void addReplyHeaders(httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    // Addresses go to this server's own pages only. Not "no-referrer": with
    // it a browser says its own forms come from origin "null".
    if (!res.has_header("Referrer-Policy")) res.set_header("Referrer-Policy", "same-origin");
    // rfind at position 0 is a prefix test, so "text/html; charset=utf-8" also gets the policy.
    if (lower(res.get_header_value("Content-Type")).rfind("text/html", 0) == 0)
        res.set_header("Content-Security-Policy", kPageContentSecurityPolicy);
}

void guardForBrowsers(GuardedServer& server, std::function<int()> port, std::vector<std::string> nullOriginPaths) {
    // port is called on every request, so the check uses the port current at that moment; the path
    // list is moved into the lambda.
    server.originCheck = [port, paths = std::move(nullOriginPaths)](const RequestHead& head) {
        return checkHostAndOrigin(head, port(), paths);
    };
    server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) { addReplyHeaders(res); });
}

}  // namespace pm::localbackend
