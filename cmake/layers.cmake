# One static library per folder of the portable core, each allowed to see only the folders
# below it.
#
#   purgant_layer(<folder> SOURCES <files...> [DEPENDS <folders...>])
#
# builds purgant_<folder> from the folder's sources.  Its include root is a directory of its
# own in the build tree that holds a single link, <folder> -> the source folder; the
# libraries it DEPENDS on pass their roots on to it (PUBLIC), and so on down.  A source file
# therefore finds "engine/Detector.h" only when its folder lies above engine, and an
# include that runs against the layers fails to compile ("No such file or directory").
# Quoted includes name the folder ("scan/FileScanner.h"), never a bare file name, so the
# including file's own directory gives no way round it.
function(purgant_layer folder)
  cmake_parse_arguments(PARSE_ARGV 1 layer "" "" "SOURCES;DEPENDS")
  set(target purgant_${folder})
  set(root ${CMAKE_BINARY_DIR}/layers/${folder})
  file(MAKE_DIRECTORY ${root})
  if(NOT EXISTS ${root}/${folder})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  add_library(${target} STATIC ${layer_SOURCES})
  target_include_directories(${target} PUBLIC ${root})
  foreach(dependency IN LISTS layer_DEPENDS)
    target_link_libraries(${target} PUBLIC purgant_${dependency})
  endforeach()
  purgant_warnings(${target})
  purgant_core_warnings(${target})
endfunction()
