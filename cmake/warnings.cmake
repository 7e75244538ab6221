# Strict warnings, as errors, on all three builds.
#
# -Wrestrict stays a warning: GCC 12 reports false overlaps inside libstdc++'s
# string concatenation once it is inlined in optimised builds (GCC bug 105651).
option(PURGANT_WERROR "Treat warnings as errors" ON)

function(purgant_warnings target)
  # Only for the compilers: a target may also hold resource scripts.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra -Wpedantic $<$<BOOL:${PURGANT_WERROR}>:-Werror>
    -Wshadow=local -Wnon-virtual-dtor -Wno-missing-field-initializers -Wno-error=restrict>)
endfunction()

# The portable core is held to more: no silent narrowing or sign changes, no C casts, no
# hidden overloads of virtual functions.
function(purgant_core_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wconversion -Wsign-conversion -Wold-style-cast -Woverloaded-virtual>)
endfunction()
