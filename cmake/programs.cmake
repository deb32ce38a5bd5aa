# SPDX-License-Identifier: MIT
# How this project makes and installs its programs, written once for all of
# them: the C-library-only programs (quarn-exec and the kit's probe, and
# the kit's subjects to come) and the installed ones with their manual pages.

# gzip -n leaves out the name and time stamp, so that a compressed page or
# changelog is the same file on every build; -f replaces a copy left by an
# interrupted run.
find_program(QUARN_GZIP gzip REQUIRED)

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

# quarn_install_program(TARGET [COMPONENT COMPONENT])
#
# Installs the program TARGET into the binaries' folder and its manual page,
# man/TARGET.1, compressed into section 1, both in the install COMPONENT
# (CMake's default one if none is given; the Debian packages are made one
# per component). A stripped install (`cmake --install --strip`, and the
# Debian packages) also drops the compilers' version notes in .comment, as
# Debian's own packages do.
function(quarn_install_program target)
  set(component ${ARGN})  # COMPONENT NAME, or nothing
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} ${component})
  # The installed file, under the prefix the install step is given (CPack
  # gives its own), unless the binaries' folder is absolute.
  if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(installed "${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>")
  else()
    set(installed
        "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>")
  endif()
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                              \"\$ENV{DESTDIR}${installed}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()" ${component})

  # The page, compressed as Debian wants it.
  set(page ${PROJECT_SOURCE_DIR}/man/${target}.1)
  set(copy ${CMAKE_CURRENT_BINARY_DIR}/${target}.1)
  add_custom_command(OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${page} ${copy}
    COMMAND ${QUARN_GZIP} -9 -n -f ${copy}
    DEPENDS ${page}
    COMMENT "Compressing the manual page of ${target}"
    VERBATIM)
  add_custom_target(${target}-man-page ALL DEPENDS ${copy}.gz)
  install(FILES ${copy}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 ${component})
endfunction()
