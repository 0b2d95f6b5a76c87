#pragma once
// What the local backend lets a web browser do. The user's own browser may
// reach it; the pages it shows must not serve another site: a request sent
// under another host name (a name its owner points at 127.0.0.1, "DNS
// rebinding") is refused, as is a request that changes anything from a page
// of another origin, and no page may be framed, sniffed or load anything but
// its own styles and the loopback videos it plays.
#include <string>
#include <vector>

#include <httplib.h>

#include "tools/local_backend/guarded_server.h"

namespace pm::localbackend {

// The refusal of a request by its head, or 0 to serve it:
// - 421 when its Host names another server than 127.0.0.1 or localhost at
//   `port` (a Host without a port names the loopback address as well; a
//   request without one comes from no browser);
// - 403 when it may change something (any method but GET, HEAD and OPTIONS)
//   and a browser says it comes from a page of another origin than this
//   server's (Origin, else Sec-Fetch-Site). A page without an origin of its
//   own (Origin "null": the application's local hand-over page) may post
//   to the paths of `nullOriginPaths` only.
int checkHostAndOrigin(const RequestHead& head, int port, const std::vector<std::string>& nullOriginPaths = {});

// The headers of every reply: no sniffing of its type, no framing, a
// referrer for this server's own pages only; and on a page (text/html) a content security policy that allows
// no script, no frame, only its own inline styles and pictures, videos from
// the loopback address and forms that post back here or to the application.
void addReplyHeaders(httplib::Response& res);
inline constexpr const char* kPageContentSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src 'self'; media-src 'self' http://127.0.0.1:*; "
    "form-action 'self' pelmarot:; frame-ancestors 'none'; base-uri 'none'";

// Both: the check at each request's head and the headers on each reply.
void guardForBrowsers(GuardedServer& server, std::function<int()> port, std::vector<std::string> nullOriginPaths = {});

}  // namespace pm::localbackend
