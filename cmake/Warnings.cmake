# Warnings as errors on our own code only; third-party headers come in through
# imported targets, which CMake marks as system includes.
function(vesk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
endfunction()
