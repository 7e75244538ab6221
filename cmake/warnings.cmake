# Strict warnings, as errors, on every build.
#
# GCC: -Wrestrict stays a warning: GCC 12 reports false overlaps inside libstdc++'s string
# concatenation once it is inlined in optimised builds (GCC bug 105651).  Clang (the fuzz
# build) spells the shadowing check differently and has no -Wrestrict; its
# -Wbitwise-instead-of-logical is off because the signature engine ORs booleans on purpose,
# to keep its scan loop free of branches.
function(purgant_warnings target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(specific -Wshadow -Wno-bitwise-instead-of-logical)
  else()
    set(specific -Wshadow=local -Wno-error=restrict)
  endif()
  # Only for the compilers: a target may also hold resource scripts.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra -Wpedantic -Werror
    -Wnon-virtual-dtor -Wno-missing-field-initializers ${specific}>)
endfunction()
