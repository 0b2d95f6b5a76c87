#pragma once
// The texts of the tray, the notification, the first-run pages and the tips.
namespace pm {
// Adds them to the localisation table. Idempotent.
void registerStatusStrings();
}  // namespace pm
