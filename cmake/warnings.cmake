# Strict warnings, as errors, on all three builds.
#
# -Wrestrict stays a warning: GCC 12 reports false overlaps inside libstdc++'s
# string concatenation once it is inlined in optimised builds (GCC bug 105651).
function(purgant_warnings target)
  # Only for the compilers: a target may also hold resource scripts.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra -Wpedantic -Werror
    -Wshadow=local -Wnon-virtual-dtor -Wno-missing-field-initializers -Wno-error=restrict>)
endfunction()
