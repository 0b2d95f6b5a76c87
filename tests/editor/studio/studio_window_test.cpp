// The studio window's debug keystrokes.
#include <gtest/gtest.h>

#include "editor/studio/studio_window.h"

using namespace pm;

TEST(DebugKeystrokes, FiveTabsWithinFiveSeconds) {
    DebugKeystrokeCounter k;
    // Four Tabs at 0..3 s leave the sequence open.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(k.keyPressed(true, i));
    // The fifth Tab at 4.5 s is within five seconds of the first at 0 s, so it fires.
    EXPECT_TRUE(k.keyPressed(true, 4.5));
    // After firing, the next Tab starts a fresh sequence of one.
    EXPECT_FALSE(k.keyPressed(true, 5));
    EXPECT_EQ(k.count(), 1);  // a new sequence
    DebugKeystrokeCounter m;
    for (int i = 0; i < 4; ++i) m.keyPressed(true, i);
    // A key other than Tab drops the sequence, so the Tab at 4.1 s counts as the first of a new
    // one.
    m.keyPressed(false, 4);
    m.keyPressed(true, 4.1);
    EXPECT_EQ(m.count(), 1);
    DebugKeystrokeCounter n;
    n.keyPressed(true, 0);
    n.keyPressed(true, 6);  // too late: only resets
    EXPECT_EQ(n.count(), 0);
    EXPECT_FALSE(n.running());
    n.keyPressed(true, 7);
    EXPECT_EQ(n.count(), 1);
}
