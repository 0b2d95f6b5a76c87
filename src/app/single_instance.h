#pragma once
// One running copy per user and settings folder. The copy that takes the
// profile's lock (a file in a 0700 folder of its settings folder, held for
// the life of the process) runs, and listens on a local socket with a short
// name in the abstract namespace, derived from the profile (only programs of
// this user are answered, and a later copy hands nothing to a socket another
// account holds); two copies started at the same moment cannot both run,
// whatever runtime folder their environments name. A later copy hands its
// URLs (sign-in callbacks, share destinations' redirects) to the running copy and quits
// quietly; started without a URL it tells the running copy to come forward
// (which says that it runs) and quits at once, waiting on nobody. The program claims its place
// (claim()) before it sets up the tray, sound or devices, so a later copy
// ends before it touches any of them.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/launch_tasks.h"
#include "platform/folders.h"

class QLocalServer;
class QLocalSocket;

namespace pm {

class SinglePelmarotTask final : public AppLaunchTask {
public:
    struct Environment {
        std::string serverName;                           // empty: defaultServerName()
        std::string lockPath;  // empty: defaultLockPath(), or beside a given serverName (lockFileName())
        std::vector<std::string> urls;                    // this process's application URLs
        std::function<void(const std::string&)> openURL;  // in the running copy
        std::function<void()> activate;                   // in the running copy
        std::function<void()> terminate;                  // in a later copy
        // In a later copy, once it knows it is one, before it logs.
        std::function<void()> willReport;
        int timeoutMilliseconds = 3000;
    };

    explicit SinglePelmarotTask(Environment env);
    // For a process started with `arguments`: its URLs, and whether it is a
    // hand-over (isHandOver).
    SinglePelmarotTask(Environment env, const std::vector<std::string>& arguments);
    ~SinglePelmarotTask() override;
    // Claims the place now unless claim() ran already: a later copy then
    // quits (env.terminate); the running copy opens its own URLs.
    void execute() override;

    // Becomes the running copy (true), or hands over to the one that runs
    // (false: its URLs, else a request to come forward). Runs
    // once; later calls answer the same.
    bool claim();
    // The running copy's handlers, set once the application exists; messages
    // from later copies that came before wait for them.
    void setHandlers(std::function<void(const std::string&)> openURL, std::function<void()> activate,
                     std::function<void()> terminate);
    // A later copy's exit status: 0 when the running copy took every message.
    int exitCode() const { return handedOver_ ? 0 : 1; }

    // The lock file this copy took or found held (once claimed).
    const std::string& lockPath() const { return lockPath_; }
    // True once this copy listens as the running copy.
    bool isPrimary() const;
    // True when this copy found another one and asked to quit.
    bool isSecondary() const { return secondary_; }

    // A later copy that found another one holding the profile which did not
    // take its messages (it does not answer): the user is told.
    bool foundUnansweringCopy() const { return secondary_ && !handedOver_; }
    // That copy's process, when the system says which holds the lock.
    std::optional<long> unansweringCopy() const { return holder_; }
    // Writes to the log what went wrong before it was open: no lock could
    // be had, or the running copy's socket could not listen.
    void logNotes() const;

    // Per user and settings folder: "pelmarot-<uid>-<hash of the settings
    // folder>", a name in the abstract namespace (no folder, no length
    // trouble, the same in every environment of the user).
    static std::string defaultServerName();
    // The profile's lock: "run/pelmarot-<hash>.lock" in the profile's settings
    // folder ("run" made 0700); empty when it cannot be the user's own.
    static std::string defaultLockPath();
    // The lock file of a given server name: beside its socket's name.
    static std::string lockFileName(const std::string& serverName);
    // The application URLs among process arguments. Schemes are compared
    // without regard to case and handed on in lower case ("PELMAROT://..."
    // reaches the handlers as "pelmarot://...").
    static std::vector<std::string> applicationURLs(const std::vector<std::string>& arguments);
    // Whether a start with these arguments is a URL hand-over (it has an
    // application URL, or an empty argument where a launcher put no URL): a
    // later copy then quits without asking the running one to come forward.
    static bool isHandOver(const std::vector<std::string>& arguments);

private:
    enum class Lock { taken, heldByAnother, unavailable };
    Lock takeLock();
    // Connects to the copy that holds the lock; it may still be starting, so
    // this tries again until the timeout.
    bool connectToRunningCopy(QLocalSocket& socket, bool keepTrying);
    bool handOver(QLocalSocket& socket, const std::vector<std::string>& lines);
    void listen();
    void handleLine(const std::string& line);

    Environment env_;
    std::unique_ptr<QLocalServer> server_;
    std::optional<long> lockHolder() const;

    int lockFd_ = -1;
    std::string lockPath_;
    std::optional<std::pair<dev_t, ino_t>> lockId_;  // the lock file's device and inode
    std::optional<long> holder_;
    std::vector<std::string> notes_;  // for logNotes()
    bool claimed_ = false;
    bool secondary_ = false;
    bool handedOver_ = false;
    bool handlersSet_ = false;
    bool quietHandOver_ = false;
    std::vector<std::string> waiting_;
};

}  // namespace pm
