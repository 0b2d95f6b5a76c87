// The local backend's account side: the web application's sign-in page, the
// help pages, devices, the signed-in account and what the application reports.
#include "tools/local_backend/local_backend.h"

#include "tools/local_backend/help_pages.h"
#include "tools/local_backend/route_helpers.h"

#include <mutex>
#include <optional>
#include <string>

namespace pm::localbackend {

using namespace routes;

void LocalBackend::installAccountRoutes() {
    // --- The web application's sign-in page --------------------------------
    addRoute("GET", R"(/login)", [this](const Call& c, httplib::Response& res) {
        if (c.request.has_param("customToken")) {
            std::lock_guard lock(dbMutex_);
            store::Statement q(db_, "SELECT a.email FROM custom_tokens t JOIN accounts a ON a.id = t.account_id WHERE t.token = ? AND t.used = 0");
            q.bind(1, c.request.get_param_value("customToken"));
            const bool ok = q.step();
            const std::string email = ok ? q.text(0) : "";
            if (ok) store::Statement(db_, "UPDATE custom_tokens SET used = 1 WHERE token = ?").bind(1, c.request.get_param_value("customToken")).exec();
            res.set_content("<!doctype html><html><head><meta charset=\"utf-8\"><title>Pelmarot</title></head><body><h1>" +
                                std::string(ok ? "Signed in as " + htmlEscape(email) : "This link has expired") +
                                "</h1></body></html>",
                            "text/html; charset=utf-8");
            res.status = ok ? 200 : 403;
            return;
        }
        res.set_content(R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Sign in to Pelmarot</title>
<style>body{font-family:sans-serif;max-width:28em;margin:4em auto}label{display:block;margin:.6em 0}input{width:100%}</style>
</head><body>
<h1>Sign in to Pelmarot</h1>
<p>This local backend keeps its account on this computer.</p>
<form method="post" action="/login">
<label>E-mail <input name="email" value="me@localhost"></label>
<label>First name <input name="firstName" value="Local"></label>
<label>Last name <input name="lastName" value="User"></label>
<button type="submit">Sign in to the Pelmarot application</button>
</form></body></html>)HTML",
                        "text/html; charset=utf-8");
    });
    addRoute("POST", R"(/login)", [this](const Call& c, httplib::Response& res) {
        httplib::Params form;
        httplib::detail::parse_query_text(c.body, form);
        auto field = [&form](const char* k, const std::string& d) {
            auto it = form.find(k);
            return it == form.end() || it->second.empty() ? d : it->second;
        };
        const Account a = ensureAccount(field("email", kDefaultEmail), field("firstName", "Local"), field("lastName", "User"));
        // The application takes the path "/login" (the host is ignored).
        const std::string target = "pelmarot://app/login?token=" + issueSignInToken(a);
        res.status = 303;
        res.set_header("Location", target);
        res.set_content("<!doctype html><html><body><p><a href=\"" + htmlEscape(target) +
                            "\">Open Pelmarot</a></p></body></html>",
                        "text/html; charset=utf-8");
    });

    // --- The web site's help pages ---------------------------------------------
    addRoute("GET", R"(/(faqs|help/[a-z-]+)/?)", [](const Call& c, httplib::Response& res) {
        const auto page = helpPage(c.request.path);
        if (!page) return sendError(res, 404, 2000);
        res.set_content(*page, "text/html; charset=utf-8");
    });

    // --- Devices and the account ---------------------------------------------
    addRoute("POST", R"(/v1/devices/([^/]+))", [this](const Call& c, httplib::Response& res) {
        const std::string auth = c.request.get_header_value("Authorization");
        const std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
        auto info = json::parse(c.body, nullptr, false);
        if (info.is_discarded() || !info.is_object()) return sendError(res, 400, 2000);
        std::lock_guard lock(dbMutex_);
        store::Statement q(db_, "SELECT account_id FROM signin_tokens WHERE token = ? AND used = 0");
        q.bind(1, token);
        if (!q.step()) return sendError(res, 403, 1004);  // unknown or already used
        const std::int64_t account = q.integer(0);
        store::Statement(db_, "UPDATE signin_tokens SET used = 1 WHERE token = ?").bind(1, token).exec();
        const std::string deviceToken = newToken();
        store::Statement(db_, "INSERT INTO devices(token, device_id, account_id, info) VALUES(?,?,?,?)")
            .bind(1, deviceToken).bind(2, c.capture(1)).bind(3, account).bind(4, info.dump()).exec();
        sendJSON(res, 200, json{{"token", deviceToken}});
    });
    addRoute("GET", R"(/v1/user)", [this](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        sendJSON(res, 200, json{{"email", a->email}, {"firstName", a->firstName}, {"lastName", a->lastName}});
    });
    addRoute("POST", R"(/v1/devices/([^/]+)/customToken)", [this](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        const auto device = deviceIdForToken(c.request.get_header_value("Authorization").substr(7));
        if (!device || *device != c.capture(1)) return sendError(res, 403, 1004);
        std::lock_guard lock(dbMutex_);
        const std::string token = newToken();
        store::Statement(db_, "INSERT INTO custom_tokens(token, account_id) VALUES(?,?)").bind(1, token).bind(2, a->id).exec();
        sendJSON(res, 200, json{{"token", token}});
    });
    addRoute("POST", R"(/v1/heartbeat)", [this](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        auto body = json::parse(c.body, nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("clientVersion") || !body["clientVersion"].is_string())
            return sendError(res, 400, 2000);
        std::lock_guard lock(dbMutex_);
        store::Statement(db_, "UPDATE devices SET client_version = ?, last_heartbeat = ? WHERE token = ?")
            .bind(1, body["clientVersion"].get<std::string>()).bind(2, nowSeconds())
            .bind(3, c.request.get_header_value("Authorization").substr(7)).exec();
        sendJSON(res, 200, json::object());
    });
    addRoute("POST", R"(/v1/events)", [this](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        auto body = json::parse(c.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) return sendError(res, 400, 2000);
        std::lock_guard lock(dbMutex_);
        store::Statement(db_, "INSERT INTO events(account_id, device_name, message, at) VALUES(?,?,?,?)")
            .bind(1, a->id).bind(2, body.value("deviceName", "")).bind(3, body.value("message", "")).bind(4, nowSeconds()).exec();
        sendJSON(res, 200, json::object());
    });
    addRoute("POST", R"(/v1/usermessage)", [this](const Call& c, httplib::Response& res) {
        auto a = requireAccount(c.request, res);
        if (!a) return;
        std::string description, attachment;
        std::int64_t size = 0;
        for (const auto& f : c.form) {
            if (f.name == "description") description = f.content;
            if (f.name == "input") {
                attachment = f.filename;
                size = static_cast<std::int64_t>(f.content.size());
            }
        }
        std::lock_guard lock(dbMutex_);
        store::Statement(db_, "INSERT INTO messages(account_id, description, attachment_name, attachment_size) VALUES(?,?,?,?)")
            .bind(1, a->id).bind(2, description).bind(3, attachment).bind(4, size).exec();
        sendJSON(res, 200, json::object());
    });
    addRoute("GET", R"(/v1/clients/mac/latest)", [this](const Call& c, httplib::Response& res) {
        if (!requireAccount(c.request, res)) return;
        res.status = 204;
    });
}

}  // namespace pm::localbackend
