// The local backend's account side: the web application's sign-in page, the
// help pages, devices, the signed-in account and what the application reports.
#include "tools/local_backend/local_backend.h"

#include "platform/html_escape.h"
#include "platform/utf8.h"
#include "tools/local_backend/help_pages.h"
#include "tools/local_backend/route_helpers.h"

#include <mutex>
#include <optional>
#include <string>

namespace pm::localbackend {

using namespace routes;

// Gives the oldest creation time a sign-in token may have and still count: now minus
// signInTokenLifetime. For example, with now at 1000 and a lifetime counting 300, the bound is
// 700, so a token created at 650 fails the "created >= ?" test in both device-registration checks.
double LocalBackend::signInTokensFrom() const {
    return nowSeconds() - static_cast<double>(options_.signInTokenLifetime.count());
}

// Each group adds its routes through addRoute.
void LocalBackend::installAccountRoutes() {
    installWebPageRoutes();
    installSignInRoutes();
    installDeviceRoutes();
    installReportRoutes();
}

void LocalBackend::installWebPageRoutes() {
    // --- The web application's sign-in page --------------------------------
    // "Open web app" hands the browser a link token: used once and only for a
    // short while, it becomes a session cookie. It never travels in an
    // address (the browser's history keeps those): the application's
    // hand-over page posts it to "/web/session".
    // The server's own address, opened in a browser: the web application.
    addRoute("GET", R"(/)", [](const Call&, httplib::Response& res) {
        // A 303 makes the browser fetch /web with GET, so the server's bare address opens the web
        // application.
        res.status = 303;
        res.set_header("Location", "/web");
    });
    addRoute("GET", R"(/login)", [](const Call& c, httplib::Response& res) {
        // A customToken in the query string is never looked up: the request goes straight to the
        // expired-link page. Only a token posted in the body of /web/session can sign anyone in.
        if (c.request.has_param("customToken")) {
            // An address with a token signs nobody in.
            res.status = 303;
            res.set_header("Cache-Control", "no-store");
            res.set_header("Location", "/web?link=expired");
            return;
        }
        // A static page whose form posts to POST /login, installed in installSignInRoutes.
        res.set_content(R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Sign in to Pelmarot</title>
<style>body{font-family:sans-serif;max-width:28em;margin:4em auto}label{display:block;margin:.6em 0}input{width:100%}</style>
</head><body>
<h1>Sign in to Pelmarot</h1>
<p>Your account and your videos are kept on this computer. Enter the e-mail address and the name your videos go by.</p>
<form method="post" action="/login">
<label>E-mail <input name="email" value="me@localhost"></label>
<label>First name <input name="firstName" value="Local"></label>
<label>Last name <input name="lastName" value="User"></label>
<button type="submit">Sign in</button>
</form></body></html>)HTML",
                        "text/html; charset=utf-8");
    });
    addRoute("POST", R"(/web/session)", [this](const Call& c, httplib::Response& res) {
        httplib::Params form;
        // Only the request body is parsed, so a customToken placed in the address of this POST is
        // not read.
        httplib::detail::parse_query_text(c.body, form);
        const auto given = form.find("customToken");
        const std::string token = given == form.end() ? "" : given->second;
        std::optional<std::int64_t> account;
        // An empty or missing token skips the database, and the browser lands on the expired-link
        // page.
        if (!token.empty()) {
            std::lock_guard lock(dbMutex_);
            // A token matches only if it is unused and was created no longer ago than
            // webSignInLinkLifetime.
            store::Statement q(db_,
                               "SELECT account_id FROM custom_tokens WHERE token = ? AND used = 0 AND created >= ?");
            q.bind(1, token).bind(2, nowSeconds() - static_cast<double>(options_.webSignInLinkLifetime.count()));
            if (q.step()) account = q.integer(0);
            // The token is marked used whether or not the lookup matched, and under the same lock
            // as the lookup. A second post of the same token therefore finds used = 1 and fails.
            kept(store::Statement(db_, "UPDATE custom_tokens SET used = 1 WHERE token = ?").bind(1, token).exec());
        }
        res.set_header("Cache-Control", "no-store");
        // A page of this server goes on to the videos: the browser then
        // sends the cookie (a strict one, which a redirect that began at
        // another origin's page would not carry).
        const char* next = "/web?link=expired";
        if (account) {
            // The raw session value goes only into the cookie. The table stores
            // sign("web-session/" + session), and /web looks the session up by that same derived
            // key.
            const std::string session = newToken(24);
            {
                std::lock_guard lock(dbMutex_);
                // Sessions whose expiry has passed are swept before the new one is added.
                store::Statement(db_, "DELETE FROM web_sessions WHERE expires < ?").bind(1, nowSeconds()).exec();
                kept(store::Statement(db_, "INSERT INTO web_sessions(key, account_id, expires) VALUES(?,?,?)")
                         .bind(1, sign("web-session/" + session))
                         .bind(2, *account)
                         .bind(3, nowSeconds() + static_cast<double>(kWebSessionLifetime.count()))
                         .exec());
                // Runs under the same lock as the insert, with the account and kTokensPerAccount.
                keepNewest("web_sessions", *account, kTokensPerAccount);
            }
            // Max-Age uses the same kWebSessionLifetime as the stored expiry, so the cookie and
            // the row lapse together. HttpOnly keeps page scripts from reading the cookie.
            res.set_header("Set-Cookie", "pelmarot_web=" + session + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                                             std::to_string(kWebSessionLifetime.count()));
            next = "/web";
        }
        // next is always one of two fixed literals, so it is put into the page without escaping.
        res.set_content(std::string("<!doctype html><html><head><meta charset=\"utf-8\"><title>Pelmarot</title>"
                                    "<meta http-equiv=\"refresh\" content=\"0;url=") +
                            next + "\"></head><body><p><a href=\"" + next +
                            "\">Continue to your videos</a></p></body></html>",
                        "text/html; charset=utf-8");
    });
    addRoute("GET", R"(/web)", [this](const Call& c, httplib::Response& res) {
        std::string session;
        const std::string cookies = c.request.get_header_value("Cookie");
        // The Cookie header is split on ';' and leading spaces are trimmed. For "a=1;
        // pelmarot_web=xyz" the second item gives session "xyz", because 13 is the length of
        // "pelmarot_web=". If the name appears twice, the last one wins.
        for (std::size_t at = 0; at < cookies.size();) {
            auto end = cookies.find(';', at);
            if (end == std::string::npos) end = cookies.size();
            std::string item = cookies.substr(at, end - at);
            item.erase(0, item.find_first_not_of(' '));
            if (item.rfind("pelmarot_web=", 0) == 0) session = item.substr(13);
            // Skips past the ';'. When end reached the header's size, the loop stops.
            at = end + 1;
        }
        std::optional<Account> account;
        std::vector<std::pair<std::string, std::string>> videos;  // name, share page
        if (!session.empty()) {
            std::lock_guard lock(dbMutex_);
            // A session counts only if its derived key matches and it has not expired.
            store::Statement q(db_,
                               "SELECT a.id, a.email, a.firstName, a.lastName FROM web_sessions s JOIN accounts a"
                               " ON a.id = s.account_id WHERE s.key = ? AND s.expires >= ?");
            q.bind(1, sign("web-session/" + session)).bind(2, nowSeconds());
            if (q.step()) account = Account{q.integer(0), q.text(1), q.text(2), q.text(3)};
            if (account) {
                // Lists at most the 500 most recently stored videos, newest first.
                store::Statement v(db_, "SELECT record FROM videos WHERE account_id = ? ORDER BY rowid DESC LIMIT 500");
                v.bind(1, account->id);
                while (v.step()) {
                    const json record = parseJSON(v.text(0));
                    // A record that is not a JSON object, including one that failed to parse, is
                    // skipped.
                    if (!record.is_object()) continue;
                    const auto text = [&](const char* key) {
                        return record.contains(key) && record[key].is_string() ? record[key].get<std::string>()
                                                                               : std::string();
                    };
                    // A missing or non-string name is shown as "Untitled". A missing shareId
                    // leaves the entry as plain text with no link.
                    videos.emplace_back(text("name").empty() ? "Untitled" : text("name"),
                                        text("shareId").empty() ? "" : "/share/" + text("shareId"));
                }
            }
        }
        std::string body;
        if (account) {
            // The email, the names and the share paths are all escaped before they enter the page.
            body = "<h1>Signed in as " + html::escape(account->email) + "</h1>";
            if (videos.empty())
                body += "<p>No videos yet.</p>";
            else {
                body += "<h2>Your videos</h2><ul>";
                for (const auto& [name, share] : videos)
                    body += "<li>" +
                            (share.empty() ? html::escape(name)
                                           : "<a href=\"" + html::escape(share) + "\">" + html::escape(name) + "</a>") +
                            "</li>";
                body += "</ul>";
            }
        } else if (c.request.get_param_value("link") == "expired") {
            body =
                "<h1>This link has expired</h1><p>A link from Pelmarot signs in once, within a minute. Choose "
                "\u201cOpen web app\u201d in Pelmarot again.</p>";
        } else {
            body = "<h1>Not signed in</h1><p>Choose \u201cOpen web app\u201d in Pelmarot to sign in here.</p>";
        }
        // no-store stops a signed-in page, with its video list, from being served later from the
        // browser's cache.
        res.set_header("Cache-Control", "no-store");
        res.set_content("<!doctype html><html><head><meta charset=\"utf-8\"><title>Pelmarot</title></head><body>" +
                            body + "</body></html>",
                        "text/html; charset=utf-8");
    });
}

// The browser's sign-in and the web site's help pages.
void LocalBackend::installSignInRoutes() {
    addRoute("POST", R"(/login)", [this](const Call& c, httplib::Response& res) {
        httplib::Params form;
        httplib::detail::parse_query_text(c.body, form);
        // The names are kept and shown to others as they came (whatever the
        // request's type said): only UTF-8 text is taken.
        for (const auto& [name, value] : form)
            if (!utf8::isValid(name) || !utf8::isValid(value))
                return sendJSON(res, 400, json{{"error", "a form field is not UTF-8 text"}});
        // A field that is missing or empty falls back to its default. For example, email="" gives
        // kDefaultEmail.
        auto field = [&form](const char* k, const std::string& d) {
            auto it = form.find(k);
            return it == form.end() || it->second.empty() ? d : it->second;
        };
        // Signing in works on a full disk too (to delete what fills it).
        std::string token;
        withSpaceReserve([&] {
            const Account a =
                ensureAccount(field("email", kDefaultEmail), field("firstName", "Local"), field("lastName", "User"));
            token = issueSignInToken(a);
        });
        // The application takes the path "/login" (the host is ignored).
        const std::string target = "pelmarot://app/login?token=" + token;
        // A 303 to the pelmarot: scheme hands the token to the application. The body repeats the
        // target, escaped, as a link for browsers that do not follow the redirect.
        res.status = 303;
        // The token is kept in no cache of the browser's.
        res.set_header("Cache-Control", "no-store");
        res.set_header("Location", target);
        res.set_content("<!doctype html><html><body><p><a href=\"" + html::escape(target) +
                            "\">Open Pelmarot</a></p></body></html>",
                        "text/html; charset=utf-8");
    });

    // --- The web site's help pages ---------------------------------------------
    addRoute("GET", R"(/(faqs|help/[a-z-]+)/?)", [](const Call& c, httplib::Response& res) {
        // The path pattern admits only /faqs or /help/ followed by lowercase letters and hyphens,
        // with an optional trailing slash. helpPage receives the full path, and an unknown page
        // gets a 404 with code 2000.
        const auto page = helpPage(c.request.path);
        if (!page) return sendError(res, 404, 2000);
        res.set_content(*page, "text/html; charset=utf-8");
    });
}

void LocalBackend::installDeviceRoutes() {
    // --- Devices and the account ---------------------------------------------
    addRoute(
        "POST", R"(/v1/devices/([^/]+))",
        [this](const Call& c, httplib::Response& res) {
            const std::string auth = c.request.get_header_value("Authorization");
            // An Authorization header that does not begin with "Bearer " gives an empty token.
            const std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
            auto info = parseJSON(c.body);
            // The body must be a JSON object. It is checked before the database is consulted and
            // later stored as info.dump().
            if (info.is_discarded() || !info.is_object()) return sendError(res, 400, 2000);
            std::lock_guard lock(dbMutex_);
            store::Statement q(db_,
                               "SELECT account_id FROM signin_tokens WHERE token = ? AND used = 0 AND created >= ?");
            q.bind(1, token).bind(2, signInTokensFrom());
            // Repeats the route's pre-check while holding the lock, so a token spent by another
            // request in the meantime is still refused here.
            if (!q.step()) return sendError(res, 403, 1004);  // unknown, used already or too old
            const std::int64_t account = q.integer(0);
            // The device token returned to the application, used as its Bearer token from then on.
            const std::string deviceToken = newToken();
            withSpaceReserve([&] {
                // keptTogether groups marking the sign-in token used with inserting the device
                // row. The path's captured segment becomes device_id.
                keptTogether(db_, [&] {
                    kept(store::Statement(db_, "UPDATE signin_tokens SET used = 1 WHERE token = ?")
                             .bind(1, token)
                             .exec());
                    kept(
                        store::Statement(db_, "INSERT INTO devices(token, device_id, account_id, info) VALUES(?,?,?,?)")
                            .bind(1, deviceToken)
                            .bind(2, c.capture(1))
                            .bind(3, account)
                            .bind(4, info.dump())
                            .exec());
                });
            });
            // Still runs under dbMutex_, with the account and kDevicesPerAccount.
            keepNewest("devices", account, kDevicesPerAccount);
            sendJSON(res, 200, json{{"token", deviceToken}});
        },
        RouteOptions{kDefaultBodyLimit, {}, [this](const httplib::Request& req, httplib::Response& res) {
                         // Only a fresh sign-in token not used yet may send its device's details.
                         const std::string auth = req.get_header_value("Authorization");
                         // The same "Bearer " parsing as in the handler.
                         const std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
                         std::lock_guard lock(dbMutex_);
                         store::Statement q(
                             db_, "SELECT 1 FROM signin_tokens WHERE token = ? AND used = 0 AND created >= ?");
                         q.bind(1, token).bind(2, signInTokensFrom());
                         // Returning true lets the request go on to the handler. On failure the
                         // 403 (code 1004) is written before false is returned.
                         if (q.step()) return true;
                         sendError(res, 403, 1004);
                         return false;
                     }});
    // Sign-out: the device's token ends here, before the application forgets
    // its copy (a copy taken meanwhile stops working), and with it the
    // account's web sessions and its web sign-in links not used yet.
    addRoute("DELETE", R"(/v1/devices/([^/]+))", [this](const Call& c, httplib::Response& res) {
        // requireAccount writes its own error response when it returns nothing.
        auto a = requireAccount(c.request, res);
        if (!a) return;
        // The seven characters dropped are the "Bearer " prefix.
        const std::string token = c.request.get_header_value("Authorization").substr(7);
        const auto device = deviceIdForToken(token);
        // The token's device must be the one named in the path, so one device cannot sign out
        // another.
        if (!device || *device != c.capture(1)) return sendError(res, 403, 1004);
        std::lock_guard lock(dbMutex_);
        keptTogether(db_, [&] {
            // Removes only this device's token. It also deletes every web session of the account
            // and marks every one of its web sign-in links used.
            kept(store::Statement(db_, "DELETE FROM devices WHERE token = ?").bind(1, token).exec());
            kept(store::Statement(db_, "DELETE FROM web_sessions WHERE account_id = ?").bind(1, a->id).exec());
            kept(store::Statement(db_, "UPDATE custom_tokens SET used = 1 WHERE account_id = ?").bind(1, a->id).exec());
        });
        sendJSON(res, 200, json::object());
    });
    // Returns the signed-in account's email and names.
    addRoute("GET", R"(/v1/user)", [this](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        sendJSON(res, 200, json{{"email", a->email}, {"firstName", a->firstName}, {"lastName", a->lastName}});
    });
    // Issues the link token that "Open web app" hands to the browser. POST /web/session accepts it
    // once, within webSignInLinkLifetime.
    addRoute("POST", R"(/v1/devices/([^/]+)/customToken)", [this](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        const auto device = deviceIdForToken(c.request.get_header_value("Authorization").substr(7));
        // As for sign-out, the calling device must be the one in the path.
        if (!device || *device != c.capture(1)) return sendError(res, 403, 1004);
        std::lock_guard lock(dbMutex_);
        const std::string token = newToken();
        kept(store::Statement(db_, "INSERT INTO custom_tokens(token, account_id, created) VALUES(?,?,?)")
                 .bind(1, token)
                 .bind(2, a->id)
                 .bind(3, nowSeconds())
                 .exec());
        // Called with the account and kTokensPerAccount after the insert, under the same lock.
        keepNewest("custom_tokens", a->id, kTokensPerAccount);
        sendJSON(res, 200, json{{"token", token}});
    });
}

// What the application reports: its heartbeat, its events and the update check.
void LocalBackend::installReportRoutes() {
    addRoute("POST", R"(/v1/heartbeat)", [this](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        auto body = parseJSON(c.body);
        // clientVersion must be present and a string. Any other body gets a 400 with code 2000.
        if (body.is_discarded() || !body.is_object() || !body.contains("clientVersion") ||
            !body["clientVersion"].is_string())
            return sendError(res, 400, 2000);
        std::lock_guard lock(dbMutex_);
        // Updates only the row of the device whose token made the call.
        kept(store::Statement(db_, "UPDATE devices SET client_version = ?, last_heartbeat = ? WHERE token = ?")
                 .bind(1, body["clientVersion"].get<std::string>())
                 .bind(2, nowSeconds())
                 .bind(3, c.request.get_header_value("Authorization").substr(7))
                 .exec());
        sendJSON(res, 200, json::object());
    });
    addRoute("POST", R"(/v1/events)", [this](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        auto body = parseJSON(c.body);
        if (body.is_discarded() || !body.is_object()) return sendError(res, 400, 2000);
        // value() falls back to "" when a key is missing.
        const std::string device = body.value("deviceName", ""), message = body.value("message", "");
        std::lock_guard lock(dbMutex_);
        // An account keeps its newest events.
        keptTogether(db_, [&] {
            kept(store::Statement(db_, "INSERT INTO events(account_id, device_name, message, at) VALUES(?,?,?,?)")
                     .bind(1, a->id)
                     .bind(2, device)
                     .bind(3, message)
                     .bind(4, nowSeconds())
                     .exec());
            // The subquery finds the id of the entry just past the newest kEventsPerAccount, and
            // that entry and older ones are deleted. With a limit of 3 and ids 1 to 5, OFFSET 3
            // yields 2, so 1 and 2 go. With 3 or fewer rows the subquery is NULL and nothing is
            // deleted.
            kept(store::Statement(db_,
                                  "DELETE FROM events WHERE account_id = ?1 AND id <= (SELECT id FROM events WHERE"
                                  " account_id = ?1 ORDER BY id DESC LIMIT 1 OFFSET ?2)")
                     .bind(1, a->id)
                     .bind(2, static_cast<std::int64_t>(kEventsPerAccount))
                     .exec());
        });
        sendJSON(res, 200, json::object());
    });
    addRoute(
        "POST", R"(/v1/usermessage)",
        [this](const Call& c, httplib::Response& res) {
            auto a = requireAccount(c.request, res);
            if (!a) return;
            std::string description, attachment;
            std::int64_t size = 0;
            // Fields are read in order. If a name repeats, the last one wins.
            for (const auto& f : c.form) {
                if (f.name == "description") {
                    // Text, which the backend checks only in fields that
                    // are no file.
                    if (!f.filename.empty())
                        return sendJSON(res, 400, json{{"error", "the description is text, not a file"}});
                    // A counted size larger than the content held means the text was not kept
                    // whole, so the message is refused with 413.
                    if (f.size > f.content.size())
                        return sendJSON(res, 413, json{{"error", "the message is too long"}});
                    description = f.content;
                }
                // The attachment (the log) is counted, never held.
                if (f.name == "input") {
                    // Only the file's name and counted size are stored, never its bytes.
                    attachment = f.filename;
                    size = static_cast<std::int64_t>(f.size);
                }
            }
            std::lock_guard lock(dbMutex_);
            // An account keeps its newest messages.
            keptTogether(db_, [&] {
                kept(store::Statement(db_,
                                      "INSERT INTO messages(account_id, description, attachment_name, attachment_size)"
                                      " VALUES(?,?,?,?)")
                         .bind(1, a->id)
                         .bind(2, description)
                         .bind(3, attachment)
                         .bind(4, size)
                         .exec());
                // Prunes messages the same way events are pruned, keeping the newest
                // kMessagesPerAccount.
                kept(store::Statement(db_,
                                      "DELETE FROM messages WHERE account_id = ?1 AND id <= (SELECT id FROM messages"
                                      " WHERE account_id = ?1 ORDER BY id DESC LIMIT 1 OFFSET ?2)")
                         .bind(1, a->id)
                         .bind(2, static_cast<std::int64_t>(kMessagesPerAccount))
                         .exec());
            });
            sendJSON(res, 200, json::object());
        },
        // A message with its log attached: the log is counted as it passes.
        RouteOptions{std::size_t{32} * 1024 * 1024, {}, {}, std::size_t{64} * 1024});
    addRoute("GET", R"(/v1/clients/mac/latest)", [this](const Call& c, httplib::Response& res) {
        // After the account check, 204 answers with no content.
        if (!requireAccount(c.request, res)) return;
        res.status = 204;
    });
}

}  // namespace pm::localbackend
