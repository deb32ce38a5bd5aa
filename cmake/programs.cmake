# SPDX-License-Identifier: MIT
# How this project makes and installs its programs, written once for all of
# them: the C-library-only programs (quarn-exec and the kit's probe, and
# the kit's subjects to come) and the installed ones with their manual pages.

# quarn_libc_program(NAME SOURCE...)
#
# The program NAME, made of SOURCE..., that links only the C library: no
# exceptions, no RTTI and, through --as-needed, no C++ runtime, so that it
# starts as a C program does and a tool sees nothing in it but its own code
# and the C library. It gets the project's warnings; what else a program
# needs (quarn-exec's export list, say) its own folder adds.
function(quarn_libc_program name)
  add_executable(${name} ${ARGN})
  target_compile_options(${name} PRIVATE
    "$<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions;-fno-rtti>")
  target_link_options(${name} PRIVATE -Wl,--as-needed)
  target_link_libraries(${name} PRIVATE quarn_warnings)
endfunction()
