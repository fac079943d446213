uu_add_test(tst_httpconnection SOURCES tst_httpconnection.cpp fakehttpserver.h LIBS uuhttp)
