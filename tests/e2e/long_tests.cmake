# Timeouts of the end-to-end scenarios that run longer than the suite's 300 s
# (read by ctest after the discovered tests).
set_tests_properties("AppShellEndToEnd.StudioPlaysRecordingsAcrossJoinsAndSeeksOnScreen" PROPERTIES TIMEOUT 900)
