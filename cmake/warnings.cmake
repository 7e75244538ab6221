# Strict warnings, as errors, on every build (PURGANT_WERROR=OFF lists them all at once).
#
# GCC: -Wrestrict stays a warning: GCC 12 reports false overlaps inside libstdc++'s string
# concatenation once it is inlined in optimised builds (GCC bug 105651).  Clang (the fuzz
# build) spells the shadowing check differently and has no -Wrestrict; its
# -Wbitwise-instead-of-logical is off because the signature engine ORs booleans on purpose,
# to keep its scan loop free of branches.
option(PURGANT_WERROR "Treat warnings as errors" ON)

function(purgant_warnings target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(specific -Wshadow -Wno-bitwise-instead-of-logical)
  else()
    set(specific -Wshadow=local -Wno-error=restrict)
  endif()
  # Only for the compilers: a target may also hold resource scripts.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra -Wpedantic
    $<$<BOOL:${PURGANT_WERROR}>:-Werror> -Wnon-virtual-dtor -Wno-missing-field-initializers ${specific}>)
endfunction()

# The portable core is held to more: no silent narrowing or sign changes, no C casts, no
# hidden overloads of virtual functions.
function(purgant_core_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wconversion -Wsign-conversion -Wold-style-cast -Woverloaded-virtual>)
endfunction()
