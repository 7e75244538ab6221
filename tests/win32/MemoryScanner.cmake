# The memory scanner on the real system: a carrier program holding a test signature, the
# test that finds it (tests/e2e/memory_pass.sh runs it at each reported Windows version)
# and the benchmark of a full pass under Wine (./bench.sh).  Included by this folder's
# CMakeLists.txt.
add_executable(purgant_carrier carrier.cpp)
target_include_directories(purgant_carrier PRIVATE ${CMAKE_SOURCE_DIR})
target_link_options(purgant_carrier PRIVATE -static -municode -mwindows)
purgant_warnings(purgant_carrier)

add_executable(memory_scanner_wine_tests MemoryScannerWineTest.cpp)
target_link_libraries(memory_scanner_wine_tests PRIVATE purgant_core purgant_win32 gtest_main gmock)
target_link_options(memory_scanner_wine_tests PRIVATE -static)
purgant_warnings(memory_scanner_wine_tests)
purgant_test_code(memory_scanner_wine_tests)
purgant_wine_test_headers(memory_scanner_wine_tests)
add_dependencies(memory_scanner_wine_tests purgant_carrier)

add_executable(memory_pass_wine_bench ${CMAKE_SOURCE_DIR}/bench/memory_pass_wine_bench.cpp)
target_link_libraries(memory_pass_wine_bench PRIVATE purgant_core purgant_win32)
target_link_options(memory_pass_wine_bench PRIVATE -static)
purgant_warnings(memory_pass_wine_bench)
