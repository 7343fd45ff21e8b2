# High warning levels for the project's own targets (not for third-party code).
function(tracklore_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast
    -Wnon-virtual-dtor -Woverloaded-virtual -Wcast-qual -Wformat=2 -Wimplicit-fallthrough
    -Wnull-dereference -Wdouble-promotion -Wundef)
  if(TRACKLORE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
