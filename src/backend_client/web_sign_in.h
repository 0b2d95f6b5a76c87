#pragma once
// How the browser gets the token that signs it in to the web application.
// The token stays out of every address: a browser keeps the addresses it
// opened in its history (with their fragments, and the first address of a
// redirect), and a command line ("xdg-open <address>") is readable by every
// account of the machine. So the token goes into a small page of the user's
// own, a file only the user may read, which posts it to the web application
// ("/web/session") as a form; the browser opens that file. The page goes
// once the token has expired.
#include <filesystem>
#include <optional>
#include <string>

namespace pm {

// The folder of such pages: $XDG_RUNTIME_DIR/pelmarot when the runtime
// folder is the user's own (folders::runtimeDirectory()) and so is that
// folder, else "Pelmarot/web-sign-in" in the application's data folder;
// none when neither can be made (0700, the user's own).
std::optional<std::filesystem::path> webSignInPageFolder();

// Writes the page that posts `token` to `action` (the web application's
// "/web/session") into the folder; its path, or none.
std::optional<std::filesystem::path> writeWebSignInPage(const std::string& action, const std::string& token);

// How long a page is kept: as long as its token is good.
inline constexpr double kWebSignInPageSeconds = 60.0;

// Removes the pages written more than `seconds` ago (a program that ended
// before it removed its own leaves them).
void removeWebSignInPages(double olderThanSeconds = kWebSignInPageSeconds);

}  // namespace pm
