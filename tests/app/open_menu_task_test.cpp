// The launch task that opens the status popover for a signed-in user.
#include <gtest/gtest.h>

#include "app/app_settings.h"
#include "app/launch_tasks.h"
#include "platform/defaults.h"
#include "platform/notifications.h"
#include "support/fake_account_state.h"
#include "support/preference_keys.h"

using namespace pm;

TEST(OpenMenuTask, OpensThePopoverOnlyForASignedInUserWhoMayRecordAndIsNotRecording) {
    struct Case {
        bool allowed, recording, signedIn, opens;
    };
    // Each row changes one condition from the first, the only row that opens (allowed, not
    // recording, signed in); for example {false, false, true} differs only in being allowed and
    // expects no opening.
    const Case cases[] = {
        {true, false, true, true},
        {false, false, true, false},
        {true, true, true, false},
        {true, false, false, false},
    };
    test::AppSettings settings;
    for (const auto& c : cases) {
        settings.defaults.set(PreferenceKey::isRecording, c.recording);
        // Clearing the marker on each pass keeps an earlier case's opening from counting toward a
        // later case.
        settings.defaults.remove("displayMenuOnFirstLaunch");
        int opened = 0, openedElsewhere = 0;
        const auto center = NotificationCenter::make();
        // This centre is never handed to the task, so any post it receives would show the request
        // leaking beyond the centre passed in.
        const auto other = NotificationCenter::make();
        auto token = center->addObserver("OpenStatusWindow", [&](const std::string&) { ++opened; });
        auto otherToken = other->addObserver("OpenStatusWindow", [&](const std::string&) { ++openedElsewhere; });
        OpenMenuTask task({[&] { return c.allowed; }, pm::test::accountStateOf([&] { return c.signedIn; }),
                           &settings.defaults, center.get()});
        task.execute();
        EXPECT_EQ(opened, c.opens ? 1 : 0) << c.allowed << c.recording << c.signedIn;
        EXPECT_EQ(openedElsewhere, 0) << "the popover was asked for in a centre the task was not handed";
        // The first opening is remembered for the one-time analytics event.
        auto marker = settings.defaults.object("displayMenuOnFirstLaunch");
        // The marker must exist and be true exactly when the popover opened; a missing or false
        // value means it did not.
        EXPECT_EQ(marker.has_value() && std::get<bool>(*marker), c.opens);
    }
}
