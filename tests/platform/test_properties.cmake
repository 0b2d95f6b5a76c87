# Properties of single tests of this folder (read by ctest after the
# discovered tests).
#
# Both "Show in Files" tests use the test desktop's session bus, and one puts a
# file manager on it for a moment: the other, run beside it, would find that
# file manager instead of opening the folder with xdg-open.
set_tests_properties("ShowInFiles.WithoutAFileManagerOnTheBusTheFolderOpensWithXdgOpen"
                     "ShowInFiles.AFileManagerOnTheBusShowsTheFileItself" PROPERTIES RESOURCE_LOCK session-bus-file-manager)
