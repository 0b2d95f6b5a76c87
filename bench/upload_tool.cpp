// pelmarot-upload: the program's own resumable upload of one movie, as a
// command-line program, so that a benchmark can time it as a whole process
// beside curl.
//
//   pelmarot-upload FILE SIGNED_URL
//
// SIGNED_URL is the address the backend signed for the video's upload (what
// the uploader otherwise asks the backend for first): the session is opened
// there and the file sent in pieces of 2 MiB with their "Content-Range", by
// the uploader the save job uses. Exit status 0 when the storage took the
// whole file, 1 when the upload failed, 2 for unusable arguments.
#include <spdlog/spdlog.h>
#include <QCoreApplication>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "backend_client/requests.h"
#include "share/destinations/backend/cloud_share.h"

namespace {

// The upload goes to an address signed already: no request to the backend
// carries an account's token.
class NoAccount final : public pm::RequestAccount {
public:
    std::optional<std::string> deviceToken() const override { return std::nullopt; }
    void logout() override {}
    bool isSignedIn() const override { return false; }
    // A failed reply is said by the program itself (no alert, no shell).
    pm::PelmarotAppErrorState& errorState() const override { return errors_; }
    // The upload keeps a session of its own: nothing is sent through this one.
    pm::http::Session& httpSession() const override { return session_; }
    // Nothing is sent to the backend: no address is read from these.
    const pm::UserDefaults& settings() const override { return settings_; }

private:
    pm::UserDefaults settings_{std::filesystem::path()};
    mutable pm::PelmarotAppErrorState errors_{pm::BackendHooks{}};
    mutable pm::http::Session session_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: pelmarot-upload FILE SIGNED_URL\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    // The program writes these lines to its log file; here they would only
    // be read and thrown away.
    spdlog::set_level(spdlog::level::warn);
    int status = 1;
    NoAccount noAccount;
    // No settings of the program's: the built-in retry delay.
    const pm::UserDefaults settings(std::filesystem::temp_directory_path() /
                                    ("pelmarot-upload-" + std::to_string(::getpid())) / "defaults.json");
    auto uploader =
        pm::PelmarotCloudShare::make(std::filesystem::path(argv[1]), pm::CreateVideoResult{}, noAccount, settings);
    uploader->finishCallback = [&](const std::optional<std::string>&) {
        status = 0;
        QCoreApplication::quit();
    };
    uploader->errorCallback = [&](const pm::PelmarotError& e) {
        std::fprintf(stderr, "upload failed: %s\n", e.description().c_str());
        QCoreApplication::quit();
    };
    uploader->shareTo(argv[2]);
    app.exec();
    return status;
}
