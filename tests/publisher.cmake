uu_add_test(tst_publisher SOURCES tst_publisher.cpp LIBS publishercore)
# Key files, exit codes and standard output are checked through the real executable.
target_compile_definitions(tst_publisher PRIVATE UPDATE_PUBLISHER_PATH="$<TARGET_FILE:update-publisher>")
add_dependencies(tst_publisher update-publisher)

# The server configuration, checked with curl against a private nginx on loopback.
add_test(NAME server_nginx COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/server/check_nginx.sh)
set_tests_properties(server_nginx PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
