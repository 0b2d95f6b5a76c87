#pragma once
// Services of the desktop: opening links, relaunching, the screens.
#include <functional>
#include <string>
#include <vector>

namespace pm::desktop {

// Opens an http, https or mailto address with the user's default handler
// (xdg-open, started without a shell), or a file address of an HTML page
// that is the user's alone (a regular file of the user's, mode 0600 or
// narrower). Anything else is refused: false.
bool openURL(const std::string& url);
// The scheme check openURL applies.
bool isOpenableURL(const std::string& url);

// Starts a new copy of this program that waits until this process has ended
// (so the single-instance check lets it in). True when the copy started.
bool launchNewInstance(const std::vector<std::string>& extraArguments = {});
// The argument a relaunched copy receives, followed by the old process id.
inline constexpr const char* kWaitForPidArgument = "--wait-for-pid";
// Called early in main: when the arguments hold kWaitForPidArgument, waits
// (at most `timeoutSeconds`) until that process has gone.
void waitForPreviousInstance(int argc, char** argv, double timeoutSeconds = 15.0);

// Asks the application to terminate through its normal quit path. The
// application shell installs the handler; until then the event loop quits.
void setTerminateHandler(std::function<void()> handler);
void requestTerminate();

// The number of screens the windowing system lists (1 without a GUI).
int screenCount();

}  // namespace pm::desktop
