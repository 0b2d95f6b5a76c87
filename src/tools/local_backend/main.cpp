// pelmarot-backend: the local backend on 127.0.0.1.
//   pelmarot-backend [--port N] [--database FILE] [--storage-delay-ms N]
//   pelmarot-backend --help | --version
// --storage-delay-ms answers every uploaded piece that much later: a slow
// storage, to see what the application does while an upload is under way.
// A port that another program listens on is an error (exit status 3); the
// backend never shares its port. It serves only connections from programs
// of the account that runs it (the user's browser and application); where
// the kernel's socket table cannot tell who connects it ends (status 4). A
// database that cannot be opened ends it with status 5; a data folder or
// database that is not the user's own (another account's, or a link) with
// status 6.
// The Dropbox stand-in accepts the token kept in the database's setting
// "dropbox_token" (table backend_settings), and nobody while none is set.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tools/local_backend/backend_command_line.h"
#include "tools/local_backend/local_backend.h"
#include "tools/local_backend/own_account.h"
#include "tools/local_backend/storage_routes.h"

namespace {
std::filesystem::path defaultDatabase() {
    const char* data = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    std::filesystem::path base = data && *data ? data : (home ? std::filesystem::path(home) / ".local/share" : ".");
    return base / "Pelmarot" / "local-backend.sqlite";
}
}  // namespace

int main(int argc, char** argv) {
    const auto line = pm::localbackend::parseBackendCommandLine(std::vector<std::string>(argv + 1, argv + argc),
                                                                defaultDatabase(), PELMAROT_VERSION);
    using Action = pm::localbackend::BackendCommandLine::Action;
    if (line.action == Action::help || line.action == Action::version) {
        std::cout << line.text;
        return 0;
    }
    if (line.action == Action::error) {
        std::cerr << line.text;
        return 2;
    }
    pm::localbackend::LocalBackend::Options options;
    options.port = line.port;
    options.database = line.database;
    const int storageDelayMs = line.storageDelayMs;
    // The database and the stored videos are the user's alone.
    ::umask(077);
    std::error_code ec;
    std::filesystem::create_directories(options.database.parent_path(), ec);
    // Another account's data folder or database (or a link to one) is not
    // used: that account could read what the user keeps there.
    if (const auto why = pm::localbackend::dataNotOwn(options.database)) {
        std::cerr << "pelmarot-backend: " << *why << ": the backend keeps its data only where it is the user's own\n";
        return 6;
    }
    // Waiting connections cost a descriptor each: take what the system
    // allows, and let each server keep a quarter of it waiting.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 65536);
        ::setrlimit(RLIMIT_NOFILE, &files);
        ::getrlimit(RLIMIT_NOFILE, &files);
        options.limits.maxWaiting = std::max<std::size_t>(64, static_cast<std::size_t>(files.rlim_cur / 4));
    }
    // SIGINT and SIGTERM stop the server from a thread of their own: stopping
    // takes the server's locks, which a signal handler must not. Blocked
    // before any thread is made, so that every thread inherits the mask and
    // none of them is interrupted by the signal.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    pm::localbackend::LocalBackend server(options);
    // The port first: a second backend on a busy port stops here, before it
    // touches the database's storage settings.
    if (!server.bind()) {
        if (server.databaseFailed()) {
            std::cerr << "pelmarot-backend: " << server.bindError() << " (is its disk full, or not writable?)\n";
            return 5;
        }
        std::cerr << "pelmarot-backend: cannot listen on " << server.bindError()
                  << " (is another pelmarot-backend running there?)\n";
        return 3;
    }
    // Only the user who runs it may use it: each connection's other end is
    // looked up in the kernel's socket table. Where that table cannot be
    // read, it would serve nobody: it says so and ends.
    if (std::string why; !pm::localbackend::canTellWhoConnects(server.port(), &why)) {
        std::cerr << "pelmarot-backend: cannot tell which account connects, so it would serve no one: " << why << "\n";
        return 4;
    }
    // Signed upload addresses, the share page and a Dropbox stand-in, with
    // the uploaded files beside the database.
    auto storage = pm::localbackend::StorageRoutes::install(server, options.database.parent_path() / "local-storage");
    if (storageDelayMs > 0) storage->setPieceDelay(std::chrono::milliseconds(storageDelayMs));
    std::signal(SIGPIPE, SIG_IGN);
    std::atomic<bool> serving{true};
    std::thread stopper([&server, &serving, stopSignals] {
        int signal = 0;
        if (sigwait(&stopSignals, &signal) == 0 && serving) server.stop();
    });
    std::cout << "Pelmarot local backend on http://127.0.0.1:" << options.port << " (database "
              << options.database.string() << ", storage " << storage->storageURL() << ")" << std::endl;
    if (const auto channel = server.ownChannel())
        std::cout << "The application's own channel: " << channel->string() << std::endl;
    else
        std::cout << "No channel of the application's own (" << server.ownChannelError() << "): it uses the port"
                  << std::endl;
    const bool served = server.listenBlocking();
    // The stopper wakes (with a signal it waits for) and ends without
    // touching the server.
    serving = false;
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    if (!served) {
        std::cerr << "pelmarot-backend: cannot serve on 127.0.0.1:" << options.port << "\n";
        return 1;
    }
    return 0;
}
