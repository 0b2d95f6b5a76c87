/*
 * Serves a fixed table of HTML help pages, built once on first use. helpPage strips trailing
 * slashes from the path, looks it up, and wraps the page's title and body in a complete HTML
 * document. helpPagePaths lists the table's keys.
 */
#include "tools/local_backend/help_pages.h"

#include <map>

namespace pm::localbackend {
namespace {

// One page. The title is used both as the document's title and as its heading. Title and body go
// into the page as they are, with no escaping.
struct Page {
    const char* title;
    const char* body;  // HTML, trusted (ours)
};

const std::map<std::string, Page>& pages() {
    // A function-local static, so the table is built on the first call only, and C++11 makes that
    // first build thread-safe.
    static const std::map<std::string, Page> table{
        {"/faqs",
         {"Pelmarot: questions and answers",
          R"(<h2>What does Pelmarot record?</h2>
<p>While you are signed in and recording is on, Pelmarot keeps the last hour of your screen, with your
microphone and, if you turn it on, your camera. Older recordings are removed as new ones are made.</p>
<h2>How do I make a clip?</h2>
<p>Stop the recording from the tray's popover. The editor opens with what was recorded since the recording
began; choose the part you want, name it and press Save. The clip is saved in your export folder and shared;
its link is copied, ready to paste.</p>
<h2>Where are my clips?</h2>
<p>In the export folder you chose in the preferences (by default the folder "Pelmarot" in your Videos folder),
and in the web app under your videos.</p>
<h2>How do I pause recording?</h2>
<p>See <a href="/help/pause">Pausing recording</a>.</p>
<h2>Why does the microphone row say that no microphone is available?</h2>
<p>Pelmarot found no input it can record from. Connect a microphone or choose one in your sound settings;
the popover's microphone menu lists the inputs it finds.</p>
<h2>Where does a message from the contact pane go?</h2>
<p>This backend runs on your computer: it keeps the message of the preferences' contact pane in its own database
here (of the log, only its name and size) and sends it to no one, so no answer comes.</p>)"}},
        {"/help/pause",
         {"Pausing recording",
          R"(<p>When you need privacy, open the tray's popover, click the settings button and choose
<b>Pause recording</b>, then <b>For 30 minutes</b>, <b>For 1 hour</b> or <b>For 24 hours</b>.</p>
<p>The running recording stops, and nothing of your screen, microphone or camera is kept while recording is
paused. The editor opens on what was recorded until then. Recording starts again by itself when the time is up,
also when Pelmarot was quit and started again meanwhile.</p>
<p>To record again sooner, choose <b>Resume recording</b> in the same menu.</p>
<p><a href="/faqs">More questions and answers</a></p>)"}},
    };
    return table;
}

}  // namespace

std::optional<std::string> helpPage(const std::string& path) {
    std::string key = path;
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    const auto it = pages().find(key);
    if (it == pages().end()) return std::nullopt;
    // The result is a whole document, not a fragment, so the caller can send it as the reply's
    // body.
    return std::string("<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>") + it->second.title +
           "</title>\n<style>body{font-family:sans-serif;max-width:40em;margin:3em auto;line-height:1.45}"
           "h1{color:#3940E0}</style></head><body>\n<h1>" +
           it->second.title + "</h1>\n" + it->second.body + "\n</body></html>\n";
}

std::vector<std::string> helpPagePaths() {
    std::vector<std::string> paths;
    // std::map keeps its keys sorted, so the paths come out in order: "/faqs" before
    // "/help/pause".
    for (const auto& [path, page] : pages()) paths.push_back(path);
    return paths;
}

}  // namespace pm::localbackend
