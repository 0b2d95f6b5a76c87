#include "backend_client/web_sign_in.h"

#include <unistd.h>

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>

#include "backend_client/licensing_manager.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/html_escape.h"

namespace pm {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPagePrefix = "web-sign-in-";

// A name nobody can guess, so that no other file is taken for the page.
std::string randomName() {
    std::string name = kPagePrefix;
    static const char* hex = "0123456789abcdef";
    unsigned char bytes[12] = {};
    if (::getentropy(bytes, sizeof bytes) != 0) return {};
    for (const unsigned char b : bytes) name += {hex[b >> 4], hex[b & 15]};
    return name + ".html";
}

}  // namespace

std::optional<fs::path> webSignInPageFolder() {
    // The runtime folder only when it is the user's own (in a shared one
    // another account could own "pelmarot" and replace the page before the
    // browser opens it); the folder itself must be the user's too.
    if (const auto runtime = folders::runtimeDirectory(); runtime.isRuntime && runtime.folder) {
        const fs::path folder = *runtime.folder / "pelmarot";
        if (folders::makePrivateDirectory(folder)) return folder;
        spdlog::warn("[WebApp] {} is no folder of this account's own: the sign-in page goes to the data folder",
                     folder.string());
    }
    const auto data = folders::applicationSupportDirectory();
    if (!data) return std::nullopt;
    const fs::path folder = *data / "Pelmarot" / "web-sign-in";
    if (!folders::makePrivateDirectory(folder)) return std::nullopt;
    return folder;
}

std::optional<fs::path> writeWebSignInPage(const std::string& action, const std::string& token) {
    if (!isBackendTokenShape(token)) return std::nullopt;
    const auto folder = webSignInPageFolder();
    const std::string name = randomName();
    if (!folder || name.empty()) return std::nullopt;
    // A form the page posts at once (with a button where scripts are off).
    const std::string page =
        "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Opening Pelmarot</title>"
        "</head><body>\n<form method=\"post\" action=\"" +
        html::escape(action) + "\">\n<input type=\"hidden\" name=\"customToken\" value=\"" + html::escape(token) +
        "\">\n<p>Opening your videos… <button type=\"submit\">Open</button></p>\n</form>\n"
        "<script>document.forms[0].submit()</script>\n</body></html>\n";
    const fs::path file = *folder / name;
    std::string error;
    if (!writeFileAtomically(file, page, &error, folders::kPrivateFileMode)) {
        spdlog::error("[WebApp] the sign-in page could not be written: {}", error);
        return std::nullopt;
    }
    return file;
}

void removeWebSignInPages(double olderThanSeconds) {
    const auto folder = webSignInPageFolder();
    if (!folder) return;
    const auto now = fs::file_time_type::clock::now();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(*folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kPagePrefix, 0) != 0) continue;
        std::error_code timeError;
        const auto written = fs::last_write_time(entry.path(), timeError);
        if (!timeError && std::chrono::duration<double>(now - written).count() < olderThanSeconds) continue;
        fs::remove(entry.path(), timeError);
    }
}

}  // namespace pm
