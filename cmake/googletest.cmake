# GoogleTest and GoogleMock for the test programs, as GTest::gtest, GTest::gmock and
# GTest::gtest_main.  The native 64-bit build uses the distribution's libraries; the other
# widths and systems (i686 Linux, mingw-w64) compile them from the distribution's sources,
# since those libraries exist only for the host.
if(CMAKE_CROSSCOMPILING)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)
