# Warnings every target of ours compiles with.
add_library(brimvale_warnings INTERFACE)
target_compile_options(brimvale_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wcast-align
  -Wimplicit-fallthrough -Wno-missing-field-initializers
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
  $<$<CXX_COMPILER_ID:Clang>:-Wshadow-uncaptured-local>)
if(BRIMVALE_WERROR)
  target_compile_options(brimvale_warnings INTERFACE -Werror)
endif()
# The precompiled header carries no timestamp, so ccache can reuse its consumers' objects.
target_compile_options(brimvale_warnings INTERFACE "$<$<CXX_COMPILER_ID:Clang>:SHELL:-Xclang -fno-pch-timestamp>")
# Line tables are enough for backtraces and profiles of an optimised build, and full debug
# information of the coroutine and codec templates nearly doubles the compile time of a file.
# BRIMVALE_FULL_DEBUG_INFO=ON keeps it; a Debug build always has it.
option(BRIMVALE_FULL_DEBUG_INFO "Full debug information in RelWithDebInfo builds" OFF)
if(NOT BRIMVALE_FULL_DEBUG_INFO)
  target_compile_options(brimvale_warnings INTERFACE
    "$<$<AND:$<CONFIG:RelWithDebInfo>,$<CXX_COMPILER_ID:Clang>>:-gline-tables-only>")
endif()
