# The contract test sources, shared by the native build (against the in-memory Windows) and
# the Windows build (against Win32Os under Wine).  Each build adds its own platform factory.
set(PURGANT_CONTRACT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/FilesContract.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProfileContract.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RegistryContract.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SystemContract.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProcessContract.cpp)
