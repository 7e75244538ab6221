# nlohmann-json (header only; Debian nlohmann-json3-dev), as the target purgant_json.
#
# Its headers are reached through a folder of the build tree that links only nlohmann/, so
# that the mingw cross builds use them without seeing the rest of the host's /usr/include.
find_package(nlohmann_json 3 REQUIRED)
get_target_property(purgant_json_includes nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
find_path(PURGANT_JSON_ROOT nlohmann/json.hpp PATHS ${purgant_json_includes} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT PURGANT_JSON_ROOT)
  message(FATAL_ERROR "nlohmann/json.hpp not found below ${purgant_json_includes}")
endif()
set(purgant_json_dir ${CMAKE_BINARY_DIR}/third_party/json)
file(MAKE_DIRECTORY ${purgant_json_dir})
if(NOT EXISTS ${purgant_json_dir}/nlohmann)
  file(CREATE_LINK ${PURGANT_JSON_ROOT}/nlohmann ${purgant_json_dir}/nlohmann SYMBOLIC)
endif()
add_library(purgant_json INTERFACE)
target_include_directories(purgant_json SYSTEM INTERFACE ${purgant_json_dir})
