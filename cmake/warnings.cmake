# Strict warnings, as errors, on all three builds.
function(purgant_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror -Wshadow=local
    -Wnon-virtual-dtor -Wno-missing-field-initializers)
endfunction()
