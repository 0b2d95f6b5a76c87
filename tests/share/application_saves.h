#pragma once
// The roles the application makes once and hands to its saves, made the same
// way for tests that sign in through the shared account session: one needed
// recordings for the test process, the list of unfinished saves in the test
// session's secure store, and the save jobs' services.
#include <functional>
#include <utility>

#include "backend_client/event_logger.h"
#include "backend_client/shared_account.h"
#include "backend_client/licensing_manager.h"
#include "backend_client/secure_preferences.h"
#include "share/clip_save.h"
#include "share/interrupted_uploads.h"
#include "support/file_sweeper.h"

namespace pm::test {

inline NeededRecordings& neededRecordings() {
    static auto* needed = new NeededRecordings();
    return *needed;
}

// The secure store over the test session's keyring and settings, as the
// application makes it.
inline SecurePreferences& sessionSecureStore() {
    static auto* store = new SecurePreferences(UserDefaults::standard());
    return *store;
}

inline InterruptedUploads unfinishedSaves() { return InterruptedUploads(&sessionSecureStore(), &neededRecordings()); }

// The save jobs' services for `accounts`' session: its requests, its event
// logger and device.
inline ClipSaveServices clipSaveServices(TestAccountSession& accounts, ShareServices share) {
    ClipSaveServices services;
    services.account = accounts.requestAccount();
    services.eventLogger = &accounts.eventLogger();
    services.device = &accounts.device;
    services.interruptedUploads = unfinishedSaves();
    services.share = std::move(share);
    return services;
}

}  // namespace pm::test
