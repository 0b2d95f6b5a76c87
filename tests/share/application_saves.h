#pragma once
// The roles the application makes once and hands to its saves, made the same
// way for tests that sign in through the shared account session: one needed
// recordings for the test process, the list of unfinished saves in the test
// session's secure store, the share destinations' accounts, and the save
// jobs' services.
#include <functional>
#include <utility>

#include "backend_client/event_logger.h"
#include "backend_client/licensing_manager.h"
#include "backend_client/secure_preferences.h"
#include "backend_client/shared_account.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "platform/folders.h"
#include "share/clip_save.h"
#include "share/interrupted_uploads.h"
#include "share/share_accounts.h"
#include "support/file_sweeper.h"
#include "support/scratch_settings.h"

namespace pm::test {

// The settings the test process's saves are handed (the export folder they
// may write into, the uploads' settings), as main hands the program's: a file
// of the test's settings folder.
inline UserDefaults& sessionSettings() {
    static auto* settings = new UserDefaults(folders::configDirectory() / "session-defaults.json");
    return *settings;
}

inline NeededRecordings& neededRecordings() {
    static auto* needed = new NeededRecordings();
    return *needed;
}

// The secure store over the test session's keyring and settings, as the
// application makes it.
inline SecurePreferences& sessionSecureStore() {
    static auto* store = new SecurePreferences(test::sharedSettings(), sessionKeyStore());
    return *store;
}

// The share destinations' accounts of the test process, made by the tests as
// main makes the program's.
inline ShareAccounts& shareAccounts() {
    static auto* accounts = new ShareAccounts(sessionKeyStore(), sessionSettings());
    return *accounts;
}

inline InterruptedUploads unfinishedSaves() { return InterruptedUploads(&sessionSecureStore(), &neededRecordings()); }

// The save jobs' services for `accounts`' session: its requests, its event
// logger and device.
inline ClipSaveServices clipSaveServices(TestAccountSession& accounts, ShareServices share) {
    ClipSaveServices services;
    services.account = &accounts.requestAccount();
    services.eventLogger = &accounts.eventLogger();
    services.device = &accounts.device;
    services.interruptedUploads = unfinishedSaves();
    services.shareAccounts = &shareAccounts();
    services.share = std::move(share);
    services.defaults = &sessionSettings();
    services.workers = &globalQueue();  // the process's own workers
    return services;
}

}  // namespace pm::test
