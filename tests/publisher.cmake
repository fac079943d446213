uu_add_test(tst_publisher SOURCES tst_publisher.cpp LIBS publishercore)

# The server configuration, checked with curl against a private nginx on loopback.
add_test(NAME server_nginx COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/server/check_nginx.sh)
set_tests_properties(server_nginx PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
