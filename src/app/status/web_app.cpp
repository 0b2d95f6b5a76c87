#include "app/status/web_app.h"

#include "backend_client/backend_config.h"
#include "backend_client/errors.h"
#include "backend_client/licensing_manager.h"
#include "backend_client/pulse.h"
#include "platform/desktop_shell.h"

namespace pm {

void openWebAppFromMenu(LicensingManager& account) {
    if (account.isSignedIn()) {
        TokenGenerator::generate(ProcessType::WebAppOpen(),
                                 [](const std::string& token) { openWebApplication(token); });
    } else {
        desktopShell().openURL(webApplicationURL());
    }
}

}  // namespace pm
