#pragma once
// Keeps the local backend running for a program that uses it. When the
// configured backend is the local one (http://127.0.0.1 at the local
// backend's port, 8765 unless the setting "LocalBackendPort" says otherwise),
// the program makes sure a `pelmarot-backend` answers there: it starts one,
// detached in a session of its own, when nothing answers. The backend
// outlives the program: a relaunch or a quit never stops it, and the next
// program finds it running. PELMAROT_NO_LOCAL_BACKEND=1 turns this off.
// Loopback ports are every account's: a port that another account's program
// holds (while the user's backend was down) is not taken for the backend;
// the keeper says so, and no request is sent there (http::foreignListener).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend_client/backend_presence.h"
#include "backend_client/own_service.h"
#include "library/local_service.h"

namespace pm {

class UserDefaults;

// Made once by main over the user's settings (where the local backend's
// port is kept) and handed to what starts or asks after the backend. As the
// backend client's OwnService, it makes the local backend answer before a
// page of it opens in the browser.
class LocalBackendKeeper final : public OwnService, public LocalService {
public:
    static constexpr const char* kPortKey = "LocalBackendPort";
    static constexpr const char* kProgramKey = "LocalBackendProgram";

    // Reads the port from `defaults`, which must outlive it.
    explicit LocalBackendKeeper(const UserDefaults& defaults) : defaults_(defaults) {}

    // The local backend's port when the configured backend address is the
    // local backend; none for any other backend.
    std::optional<int> localBackendPort() const;
    // The installed backend program: the setting "LocalBackendProgram", else
    // `pelmarot-backend` beside the running program (or in its "tools"
    // folder, as in a build), else on the PATH.
    std::optional<std::filesystem::path> findProgram() const;
    // Whether a server accepts connections on 127.0.0.1:`port`.
    static bool answers(int port);

    enum class Outcome { notLocal, disabled, alreadyRunning, started, noProgram, failed, heldByAnother };
    // Starts the local backend when it is needed and nothing answers. Its
    // output goes to "local-backend.log" beside the program's log folder.
    // While a backend it started is still coming up (its program runs and
    // `patienceSeconds` since its start are not over) no second one is
    // started: that start is the outcome (`started`), and is waited for.
    Outcome ensureRunning() const;
    // ensureRunning(), then `then` on the main thread once the backend it
    // started (or whose start is under way, as the launch's) answers, ends,
    // or gave no answer `patienceSeconds` after it was started; at once when
    // it started none. One that ended or did not answer counts as a failed
    // start (unstartableMessage() says why).
    void ensureRunningThen(std::function<void()> then) const;
    // Hears once a backend the keeper started answers (none: nobody); it
    // outlives the keeper, or is taken off first.
    void setReturnListener(BackendReturnListener* listener) { state_->returnListener = listener; }
    // For a page at `url`: none at once when the user's own server answers
    // there. At the local backend's address where nothing answers, the
    // backend is started and `done` runs once it answers as the user's own
    // (none), or with what failed: it could not be started, it ended as it
    // started (its last words), another account took the port meanwhile,
    // or it did not answer within `patienceSeconds`. Elsewhere why not, at
    // once.
    void whenAnswering(const std::string& url,
                       std::function<void(const std::optional<std::string>& why)> done) override;
    // How long a started backend may take to answer.
    double patienceSeconds = 20;
    // Whether the configured backend is the local one and nothing answers
    // there now.
    bool localBackendStopped() const;
    // What the user is told when it stopped and Retry can start it.
    static std::string stoppedMessage();
    // What the user is told when it stopped and Pelmarot cannot start it:
    // starting it is turned off, its program is not installed, or the last
    // start failed, ended at once or got no answer (with why). None when
    // Retry can start it.
    std::optional<std::string> unstartableMessage() const;
    // Why the local backend cannot be used now, in the user's words: it
    // stopped, or another account holds its port; none when it answers (or
    // the backend is not the local one).
    std::optional<std::string> trouble() const override;
    // What a request to the backend that got no answer at all ("no Internet
    // connection") means when the backend is the local one: the local
    // backend did not answer (stoppedMessage(), or unstartableMessage() when
    // Retry cannot start it), also when it answers again
    // by the time the user is told (one started at launch, whose first
    // requests went out before it listened). None for any other backend.
    std::optional<std::string> unansweredMessage() const override;
    // The same for a video of "My videos" that could not be played: a
    // stopped backend is started again at once (as Retry does for a save),
    // and the text says so, so that opening the video once more plays it.
    std::optional<std::string> playbackTrouble() const override;
    // A failed save's Retry: ensureRunningThen(then).
    void prepareRetry(std::function<void()> then) const override { ensureRunningThen(std::move(then)); }

private:
    struct Start {
        Outcome outcome = Outcome::notLocal;
        std::string why;  // what failed, in the user's words
        pid_t pid = -1;   // with `started`
        std::filesystem::path output;
        std::uintmax_t outputFrom = 0;  // its output's size before it started
        std::chrono::steady_clock::time_point deadline;  // with `started`: the end of the patience
    };
    Start start() const;
    // What the waits for a started backend share with the keeper.
    struct State {
        BackendReturnListener* returnListener = nullptr;
        // The last backend it started, while it may still come to answer.
        std::optional<Start> underWay;
    };
    // The backend it started answers: the return listener hears so.
    static void answered(State& state);

    const UserDefaults& defaults_;
    const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace pm
