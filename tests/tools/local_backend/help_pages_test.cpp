// The web site's help pages that the program opens (Help: "/faqs"; the tips'
// own pages) are served by the local backend as pages, not as an error.
#include <gtest/gtest.h>

#include "backend_client/backend_fixture.h"
#include "tools/local_backend/help_pages.h"

namespace pm {
namespace {

using test::runMainLoopUntil;

// Fixture over the running local server; get sends a GET through its own session and runs the main
// loop until the reply callback has filled out.
class HelpPagesTest : public test::BackendFixture {
protected:
    http::Response get(const std::string& path) {
        http::Request r;
        r.url = server.baseURL() + path;
        http::Session session({std::nullopt, false});
        std::optional<http::Response> out;
        session.send(std::move(r), [&](const http::Response& x) { out = x; });
        // If the loop gives up, the check fails and an empty Response is returned, so the checks
        // that follow fail instead of throwing from value().
        EXPECT_TRUE(runMainLoopUntil([&] { return out.has_value(); }));
        return out.value_or(http::Response{});
    }
};

// Each case pairs a path with its heading and one phrase it must contain; "/faqs" and "/faqs/"
// give the same page, and "/help/pause" is checked for two phrases.
TEST_F(HelpPagesTest, TheLinkedPagesAreHtmlPagesWithTheirTopic) {
    struct Case {
        std::string path;
        std::string title;
        std::string mentions;
    };
    for (const auto& c : std::vector<Case>{
             {"/faqs", "<h1>Pelmarot: questions and answers</h1>", "How do I make a clip?"},
             {"/faqs/", "<h1>Pelmarot: questions and answers</h1>", "/help/pause"},
             {"/help/pause", "<h1>Pausing recording</h1>", "For 30 minutes"},
             {"/help/pause", "<h1>Pausing recording</h1>", "Resume recording"},
             // Where a message goes: kept here (it said "your message goes to us").
             {"/faqs", "<h1>Pelmarot: questions and answers</h1>", "sends it to no one, so no answer comes."}}) {
        const auto page = get(c.path);
        EXPECT_EQ(page.status, 200) << c.path;
        // The Content-Type must match exactly, charset included.
        EXPECT_EQ(http::headerValueIgnoringCase(page.headers, "Content-Type").value_or(""), "text/html; charset=utf-8");
        EXPECT_NE(page.bodyText().find(c.title), std::string::npos) << c.path;
        EXPECT_NE(page.bodyText().find(c.mentions), std::string::npos) << c.path;
        // The page must not be a JSON error body such as {"error":...}.
        EXPECT_EQ(page.bodyText().find("\"error\""), std::string::npos) << c.path;
    }
    // The FAQ page no longer says the message "goes to us" anywhere.
    EXPECT_EQ(get("/faqs").bodyText().find("goes to us"), std::string::npos);
    // A help path with no page still gives 404.
    EXPECT_EQ(get("/help/nothing-here").status, 404);
}

// The browser's sign-in page speaks to the user, not of the backend.
TEST_F(HelpPagesTest, TheSignInPageSpeaksToTheUser) {
    const auto page = get("/login");
    EXPECT_EQ(page.status, 200);
    const std::string body = page.bodyText();
    EXPECT_NE(body.find("<h1>Sign in to Pelmarot</h1>"), std::string::npos);
    EXPECT_NE(body.find("Your account and your videos are kept on this computer."), std::string::npos);
    EXPECT_NE(body.find(">Sign in</button>"), std::string::npos);
    // No occurrence of "backend" in lower case anywhere in the page; the whole body is printed on
    // failure.
    EXPECT_EQ(body.find("backend"), std::string::npos) << body;
}

// Reads the pages straight from helpPage, with no server, and checks that every href target is
// itself a known page.
TEST_F(HelpPagesTest, EveryPageLinksOnlyToPagesThatExist) {
    for (const auto& path : localbackend::helpPagePaths()) {
        const std::string body = localbackend::helpPage(path).value_or("");
        // Each search starts one past the last match, so the loop moves through every href="..."
        // in order.
        for (std::size_t at = body.find("href=\""); at != std::string::npos; at = body.find("href=\"", at + 1)) {
            // The target starts 6 characters after the match, the length of href=", and runs to
            // the next quote; with a match at 10 it is substr(16, end - 16).
            const std::string target = body.substr(at + 6, body.find('"', at + 6) - at - 6);
            EXPECT_TRUE(localbackend::helpPage(target)) << path << " links to " << target;
        }
    }
}

}  // namespace
}  // namespace pm
