# End-to-end tests: the real update-publisher, a private nginx on a loopback port and the real
# update-utility in an installation folder of each test's own (tests/e2e/*.sh). They exit 77,
# and are reported as skipped, when nginx with its set-misc module, for the cases with windows
# (missing file, second instance, notice) xvfb-run and xdotool, or for the trust case python3
# (its proxy) and openssl are not installed.
foreach(case full_update restart_on_new_release missing_file already_in_step https trust
        published_release second_instance notice)
    add_test(NAME e2e_${case}
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/${case}.sh
                     ${CMAKE_BINARY_DIR}/bin ${PROJECT_SOURCE_DIR})
    set_tests_properties(e2e_${case} PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77 LABELS e2e)
    # The same with one request at a time, as the updater did before requests in flight.
    add_test(NAME e2e_${case}_one_at_a_time
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/${case}.sh
                     ${CMAKE_BINARY_DIR}/bin ${PROJECT_SOURCE_DIR})
    set_tests_properties(e2e_${case}_one_at_a_time PROPERTIES
        TIMEOUT 180 SKIP_RETURN_CODE 77 LABELS e2e ENVIRONMENT E2E_REQUESTS_IN_FLIGHT=1)
endforeach()
