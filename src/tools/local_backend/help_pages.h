#pragma once
// The web site's help pages that the program links to: the questions page
// ("/faqs") and the help topics under "/help/". Small, static pages.
#include <optional>
#include <string>
#include <vector>

namespace pm::localbackend {

// The HTML page at `path`, or none when the site has no such page.
std::optional<std::string> helpPage(const std::string& path);
// Every path helpPage() answers, for the index and for tests.
std::vector<std::string> helpPagePaths();

}  // namespace pm::localbackend
