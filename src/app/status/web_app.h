#pragma once
// Opening the web application from the popover and the tips: signed in with a
// one-time token; signed out, its sign-in page (the account's sign-in).
namespace pm {
class LicensingManager;
void openWebAppFromMenu(LicensingManager& account);
}  // namespace pm
