# Strict warnings, as errors, on all three builds.
function(purgant_warnings target)
  # Only for the compilers: a target may also hold resource scripts.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra -Wpedantic -Werror
    -Wshadow=local -Wnon-virtual-dtor -Wno-missing-field-initializers>)
endfunction()
