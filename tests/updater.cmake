# The updater: query encoding and install paths (pure), the dialog, the start-up decision and
# whole updates against a FakeHttpServer.
uu_add_test(tst_queryencoding SOURCES tst_queryencoding.cpp LIBS updaterapp)
uu_add_test(tst_installpath SOURCES tst_installpath.cpp LIBS updaterapp)
uu_add_test(tst_updaterdialog SOURCES tst_updaterdialog.cpp updaterfixture.h LIBS updaterapp uuplatform GUI)
uu_add_test(tst_updater SOURCES tst_updater.cpp fakehttpserver.h scriptedserver.h updaterfixture.h LIBS updaterapp uuplatform GUI)
uu_add_test(tst_startup SOURCES tst_startup.cpp fakehttpserver.h updaterfixture.h LIBS updaterapp uuplatform GUI)
# The start-up tests also run the real executable from a folder of their own.
target_compile_definitions(tst_startup PRIVATE UPDATE_UTILITY_PATH="$<TARGET_FILE:update-utility>")
add_dependencies(tst_startup update-utility)
uu_add_test(tst_trust SOURCES tst_trust.cpp fakehttpserver.h scriptedserver.h updaterfixture.h LIBS updaterapp uuplatform GUI)
uu_add_test(tst_supportlog SOURCES tst_supportlog.cpp LIBS updaterapp)
