#pragma once
// A loopback backend that refuses every new video with an ordinary error,
// set as the program's backend while it lives: a save made beside it fails
// its upload at once.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "backend_client/backend_config.h"
#include "platform/defaults.h"
#include "support/scratch_settings.h"

namespace pm::test {

struct RefusingBackend {
    httplib::Server server;
    std::thread thread;
    std::atomic<int> creates{0};

    RefusingBackend() {
        server.Post("/v1/videos", [this](const httplib::Request&, httplib::Response& res) {
            ++creates;
            res.status = 400;
            res.set_content(R"({"errorCode":1004})", "application/json");
        });
        // One reply per connection: an idle kept-alive connection would hold
        // the stop below for the server's keep-alive time (5 s).
        server.set_keep_alive_max_count(1);
        const int port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        test::sharedSettings().set(BackendSettings::kBackendURL, "http://127.0.0.1:" + std::to_string(port));
    }
    ~RefusingBackend() {
        server.stop();
        thread.join();
    }
};

}  // namespace pm::test
