// The application's studio asks the backend's destination whether a sharing
// account is connected: that destination always is, so the studio's prompt
// to connect one never appears in the application.
#include <gtest/gtest.h>

#include "app/studio_presenter.h"
#include "share/share_destination.h"

using namespace pm;

TEST(ApplicationStudioServices, TheSharePromptAsksTheBackendDestination) {
    const StudioServices s = applicationStudioServices(nullptr, {}, nullptr);
    ASSERT_TRUE(s.shareAccountState);
    ASSERT_TRUE(s.showAccountIntegrationPreferences);
    EXPECT_EQ(s.shareAccountState(), 2);
    EXPECT_EQ(s.shareAccountState(), findShareDestination(kBackendDestination)->authenticator().state());
}
