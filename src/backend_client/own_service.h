#pragma once
// Pages of the user's own service opened in the browser. Loopback ports are
// every account's: while the user's backend is down another account may take
// its port and serve its own page at the backend's address (the same origin,
// so that page could later read the real backend through the browser). A
// page there is opened only once the user's own server answers at that
// address at that moment; the user is told why when it cannot be had.
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pm {

struct BackendHooks;

// The user's own server behind a loopback address, made to answer before
// the browser is sent there (the application's starts the local backend).
class OwnService {
public:
    virtual ~OwnService() = default;
    // `done`, on the main thread (at once when nothing has to wait), with
    // none once the user's own server answers at the address of `url`, else
    // with why not, in the user's words. An address off this computer is
    // answered with none at once.
    virtual void whenAnswering(const std::string& url,
                               std::function<void(const std::optional<std::string>& why)> done) = 0;
};

// Looks, without starting anything: none when `url` is off this computer or
// the user's own server answers at its address now; else why the browser is
// not sent there (another account holds the port, or nothing answers).
std::optional<std::string> ownServiceTrouble(const std::string& url);
// What the user is told when nothing answers at `url`'s address.
std::string serviceNotAnsweringMessage(const std::string& url);

// `done` with none once the user's own server answers at `url`'s address,
// else with why not: through hooks.ownService, else by a look now.
void whenOwnServiceAnswers(const BackendHooks& hooks, const std::string& url,
                           std::function<void(const std::optional<std::string>& why)> done);

// Opens `page` in the browser of `hooks` once the user's own server answers
// at the address of `service` (hooks.ownService: started when it is down;
// without one, only a look now). Otherwise opens nothing and shows an alert
// titled `title` that says why. `opened` (optional) hears which it was.
void openOwnServicePage(const BackendHooks& hooks, const std::string& service, const std::string& page,
                        const std::string& title, std::function<void(bool opened)> opened = {});

}  // namespace pm
