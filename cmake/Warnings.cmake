# SPDX-License-Identifier: MIT
# Warning set of every target of the project; errors with OSTREL_WERROR.
set(OSTREL_WARNINGS -Wall -Wextra -Wpedantic -Wformat=2 -Wshadow -Wcast-qual -Wpointer-arith
    -Wundef -Wwrite-strings -Wnon-virtual-dtor -Wold-style-cast -Wmissing-declarations)
if(OSTREL_WERROR)
  list(APPEND OSTREL_WARNINGS -Werror)
endif()
function(ostrel_warnings target)
  target_compile_options(${target} PRIVATE ${OSTREL_WARNINGS})
endfunction()
