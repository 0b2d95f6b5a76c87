// A program that ends the way the application does: its event loop is over
// while the account session and the event reports still have a request in
// flight, the shared services end, and then the objects main made end
// before the application object. The teardown test runs it and
// looks at how it exits. Argument: the backend's address.
#include <QCoreApplication>

#include "backend_client/backend_config.h"
#include "backend_client/event_logger.h"
#include "backend_client/licensing_manager.h"
#include "backend_client/requests.h"
#include "backend_client/secure_preferences.h"
#include "fake_keystore.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "platform/shared_teardown.h"
#include "support/scratch_settings.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    pm::test::InMemoryKeyStore keys;
    {
        QCoreApplication app(argc, argv);
        pm::test::sharedSettings().set(pm::BackendSettings::kBackendURL, std::string(argv[1]));
        // As main makes them.
        const pm::BackendHooks hooks;
        pm::PelmarotAppErrorState errors(hooks);
        const pm::DeviceInfo device = pm::DeviceInfo::current(hooks);
        pm::SecurePreferences store(pm::test::sharedSettings(), keys);
        pm::http::Session http;
        pm::LicensingManager session(store, errors, device, http);
        pm::PelmarotEventLogger logger(device, session, store);
        session.queryUserDetails("0123456789abcdef");
        logger.send("probe", "ends with a request in flight");
        // The main queue is made after the session, so it would go first.
        // A second for both requests to reach the backend, which holds its
        // answers longer than that (a loaded machine or a sanitizer build
        // had not sent them within a fifth of a second).
        pm::mainQueue().asyncAfter(1.0, [] { QCoreApplication::quit(); });
        app.exec();
        pm::tearDownSharedServices();
    }
    return 0;
}
