# Timeouts of the end-to-end scenarios that run longer than the suite's 300 s
# (read by ctest after the discovered tests). The studio's playback scenario
# plays 15 s of media and then drags the timeline 50 times; on a busy
# two-core machine that takes a few minutes, so it gets room well beyond that.
set_tests_properties("AppShellEndToEnd.StudioPlaysRecordingsAcrossJoinsAndSeeksOnScreen" PROPERTIES TIMEOUT 900)
