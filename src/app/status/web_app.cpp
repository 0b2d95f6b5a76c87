#include "app/status/web_app.h"

#include "backend/backend_config.h"
#include "backend/errors.h"
#include "backend/licensing_manager.h"
#include "backend/pulse.h"
#include "platform/system.h"

namespace pm {

void openWebAppFromMenu() {
    if (LicensingManager::shared().isSignedIn()) {
        TokenGenerator::generate(ProcessType::WebAppOpen(), [](const std::string& token) { openWebApplication(token); });
    } else {
        desktop::openURL(webApplicationURL());
    }
}

}  // namespace pm
