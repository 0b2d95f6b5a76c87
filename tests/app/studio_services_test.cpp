// The application's studio asks the backend's destination whether a sharing
// account is connected: that destination always is, so the studio's prompt
// to connect one never appears in the application.
#include <gtest/gtest.h>

#include "app/studio_presenter.h"
#include "backend_client/fake_account_session.h"
#include "backend_client/fake_keystore.h"
#include "model/fake_clip_exports.h"
#include "share/destinations/dropbox/dropbox_destination.h"
#include "share/share_accounts.h"
#include "support/file_sweeper.h"
#include "support/scratch_settings.h"
#include "uikit/test_window_stack.h"

using namespace pm;

TEST(ApplicationStudioServices, TheSharePromptAsksTheBackendDestination) {
    test::InMemoryKeyStore keys;
    ShareAccounts destinations(keys, test::scratchSettings());
    const StudioServices s = applicationStudioServices(nullptr, test::unusedAccountSession(), nullptr, destinations,
                                                       test::windowStack(), test::scratchSettings());
    ASSERT_TRUE(s.shareAccountState);
    ASSERT_TRUE(s.showAccountIntegrationPreferences);
    EXPECT_EQ(s.shareAccountState(), 2);
    // Not Dropbox's, which is not linked here.
    EXPECT_EQ(destinations.account(kDropboxDestination)->state(), 0);
}

// A studio that could not save is refused where it is made, at the start,
// not when the user first presses Save.
TEST(ApplicationStudioServicesDeathTest, AStudioWithoutAnExportQueueStopsWhereItIsMade) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    NeededRecordings needed;
    EXPECT_DEATH({ StudioWindowPresenter presenter(StudioServices{}, needed); }, "made without an export queue");
    StudioServices saving;
    saving.defaults = &test::scratchSettings();
    saving.exports = std::make_shared<test::FakeClipExports>();
    saving.windows = &test::windowStack();
    StudioWindowPresenter presenter(saving, needed);
    EXPECT_FALSE(presenter.hasVisibleWindow());
}
