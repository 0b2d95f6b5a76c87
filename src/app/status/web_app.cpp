#include "app/status/web_app.h"

#include "backend_client/errors.h"
#include "backend_client/licensing_manager.h"
#include "backend_client/pulse.h"

namespace pm {

void openWebAppFromMenu(LicensingManager& account) {
    if (account.isSignedIn()) {
        TokenGenerator::generate(account, ProcessType::WebAppOpen(), [&account](const std::string& token) {
            openWebApplication(account.settings(), account.hooks(), token);
        });
    } else {
        // Signed out there is nothing of the web app to show: the sign-in
        // page opens, as "Sign in" does.
        account.login();
    }
}

}  // namespace pm
