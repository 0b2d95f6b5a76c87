#pragma once
// Opening the web application from the popover and the tips: signed in with a
// one-time token, signed out at its base address.
namespace pm {
class LicensingManager;
void openWebAppFromMenu(LicensingManager& account);
}  // namespace pm
