# Warnings every target of ours compiles with.
add_library(brimvale_warnings INTERFACE)
target_compile_options(brimvale_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wcast-align
  -Wimplicit-fallthrough -Wno-missing-field-initializers)
