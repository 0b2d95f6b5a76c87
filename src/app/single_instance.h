#pragma once
// One running copy per user and settings folder. The first copy listens on a
// local socket (only this user may connect). A later copy hands its URLs
// (sign-in callbacks, Dropbox redirects) to the running copy and quits
// quietly; started without a URL it tells the running copy to come forward,
// shows "MultipleInstanceMessage" and quits.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/launch_tasks.h"

class QLocalServer;

namespace pm {

class AlertPresenter;

class SinglePelmarotTask final : public AppLaunchTask {
public:
    struct Environment {
        std::string serverName;                            // empty: defaultServerName()
        std::vector<std::string> urls;                     // this process's application URLs
        std::shared_ptr<AlertPresenter> alerts;
        std::function<void(const std::string&)> openURL;   // in the running copy
        std::function<void()> activate;                    // in the running copy
        std::function<void()> terminate;                   // in a later copy
        int timeoutMilliseconds = 3000;
    };

    explicit SinglePelmarotTask(Environment env);
    ~SinglePelmarotTask() override;
    void execute() override;

    // True once this copy listens as the running copy.
    bool isPrimary() const;
    // True when this copy found another one and asked to quit.
    bool isSecondary() const { return secondary_; }

    // Per user and settings folder: $XDG_RUNTIME_DIR/pelmarot-<hash>, else
    // a name in the temporary folder.
    static std::string defaultServerName();
    // The application URLs among process arguments.
    static std::vector<std::string> applicationURLs(const std::vector<std::string>& arguments);

private:
    bool handOver();
    void listen();
    void handleLine(const std::string& line);

    Environment env_;
    std::unique_ptr<QLocalServer> server_;
    bool secondary_ = false;
};

}  // namespace pm
