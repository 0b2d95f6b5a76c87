# Timeouts of the end-to-end scenarios that run longer than the suite's 300 s
# (read by ctest after the discovered tests). The studio's playback scenario
# plays a minute of media and then seeks 50 times; on a busy two-core machine
# it took 868 s, so it gets room well beyond that.
set_tests_properties("AppShellEndToEnd.StudioPlaysRecordingsAcrossJoinsAndSeeksOnScreen" PROPERTIES TIMEOUT 1800)
