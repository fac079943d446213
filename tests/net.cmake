uu_add_test(tst_httpconnection SOURCES tst_httpconnection.cpp fakehttpserver.h LIBS uuhttp)
uu_add_test(tst_platform SOURCES tst_platform.cpp LIBS uuplatform Qt6::Gui)
