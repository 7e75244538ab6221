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

# The tests' own code is compiled without optimisation.  What it tests, the core's libraries,
# keeps the preset's optimisation and sanitizers; the test code gains nothing from them but
# takes two to three times longer to compile with them (GoogleTest's macros expand to much
# code), and the test programs are most of what the test command compiles.  Line tables
# are enough for the stack traces of unoptimised code.
function(purgant_test_code target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-O0 $<$<CONFIG:RelWithDebInfo>:-g1>>)
endfunction()
if(CMAKE_CROSSCOMPILING)
  foreach(library gtest gtest_main gmock gmock_main)
    purgant_test_code(${library})
  endforeach()
endif()

# GoogleTest's and GoogleMock's headers are most of what a test source parses (over two
# seconds of each one's compile).  One target precompiles them (purgant_test_headers) and
# every test program reuses that header (purgant_reuse_test_headers): the targets must share
# their compile options, which purgant_test_code and purgant_warnings give them.  GCC
# refuses a header built with other options (-Winvalid-pch, an error with -Werror) rather
# than silently parsing the headers again.  ccache caches the sources that use the header
# when told that its macros and time stamps are fixed, and given the header's preprocessed
# name (GCC) or a header without a time stamp of its own (clang): ccache's rules for
# precompiled headers.
function(purgant_cache_test_headers target)
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
                 env CCACHE_SLOPPINESS=pch_defines,time_macros ${CMAKE_CXX_COMPILER_LAUNCHER})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
    elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Xclang -fno-pch-timestamp>)
    endif()
  endif()
endfunction()
function(purgant_test_headers target)
  target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  purgant_cache_test_headers(${target})
endfunction()
function(purgant_reuse_test_headers target from)
  target_precompile_headers(${target} REUSE_FROM ${from})
  purgant_cache_test_headers(${target})
endfunction()
