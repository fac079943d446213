# Faults: what the updater does when the server, the connection or the disk lets it down, and
# whether a killed update leaves every file whole and picks up again on the next start.
uu_add_test(tst_faults SOURCES tst_faults.cpp fakehttpserver.h updaterfixture.h LIBS updaterapp uuplatform GUI)
uu_add_test(tst_crashsafety SOURCES tst_crashsafety.cpp fakehttpserver.h updaterfixture.h LIBS updaterapp uuplatform GUI)
target_compile_definitions(tst_crashsafety PRIVATE UPDATE_UTILITY_PATH="$<TARGET_FILE:update-utility>")
add_dependencies(tst_crashsafety update-utility)
