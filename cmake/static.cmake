# SPDX-License-Identifier: MIT
# The static build of the bundles (-DQUARN_STATIC=ON, made by
# packaging/bundle): every program linked with -static, so that it needs no
# interpreter and no shared library and runs on any Linux, in a container or
# a VM image that holds nothing else, or in an empty root. Not position
# independent: glibc 2.36 makes static-pie programs for x86 and aarch64
# only, and the bundles are to be alike on every architecture. The tests and
# the 32-bit sub-build are off (the top CMakeLists.txt sees to BUILD_TESTING).
#
# The kit's libraries come into this build, for the build machine as for a
# cross target, which has no archive of them:
# - pugixml compiled here from Debian's own source package, unpacked by
#   `apt-get source pugixml` into QUARN_PUGIXML_SOURCE, with the
#   configuration Debian builds it with (upstream's, pugiconfig.hpp as is);
# - nlohmann-json and CLI11, header-only, from the build machine's
#   /usr/include, copied into a folder of their own so that a cross compiler
#   sees them without the build machine's C headers beside them.
# find_package() in kit/ finds all three through the small package files
# written into this build tree, which name these targets.
set(QUARN_PUGIXML_SOURCE "" CACHE PATH
    "pugixml's source tree as `apt-get source pugixml` unpacks it (QUARN_STATIC)")
if(NOT EXISTS "${QUARN_PUGIXML_SOURCE}/src/pugixml.cpp")
  message(FATAL_ERROR "QUARN_STATIC needs QUARN_PUGIXML_SOURCE, pugixml's "
                      "source tree (`apt-get source pugixml`; packaging/bundle "
                      "fetches it): no src/pugixml.cpp in '${QUARN_PUGIXML_SOURCE}'")
endif()

set(CMAKE_POSITION_INDEPENDENT_CODE OFF)
add_link_options(-static)
# GCC's notes that 32-bit Arm passes some arguments otherwise than GCC 6 did:
# every object of a bundle comes from this one compiler.
add_compile_options(-Wno-psabi)

# pugixml, as a static library of this build. Its own code, built with its
# own warnings: ours are not made errors in it.
add_library(quarn_pugixml STATIC ${QUARN_PUGIXML_SOURCE}/src/pugixml.cpp)
target_include_directories(quarn_pugixml SYSTEM PUBLIC ${QUARN_PUGIXML_SOURCE}/src)
set_target_properties(quarn_pugixml PROPERTIES COMPILE_WARNING_AS_ERROR OFF)

# The header-only libraries, copied apart from the machine's other headers.
set(quarn_static_include ${CMAKE_BINARY_DIR}/static/include)
foreach(header nlohmann/json.hpp CLI/CLI.hpp)
  string(MAKE_C_IDENTIFIER "${header}" key)
  find_path(QUARN_STATIC_${key} ${header} PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
            DOC "Where the build machine's ${header} is")
  if(NOT QUARN_STATIC_${key})
    message(FATAL_ERROR "QUARN_STATIC: no ${header} on the build machine "
                        "(Debian: nlohmann-json3-dev, libcli11-dev)")
  endif()
  get_filename_component(folder ${header} DIRECTORY)
  file(COPY ${QUARN_STATIC_${key}}/${folder} DESTINATION ${quarn_static_include})
endforeach()

# The version of PACKAGE, from the line of HEADER that defines it.
function(quarn_static_version package header pattern result)
  file(STRINGS ${header} line REGEX "${pattern}" LIMIT_COUNT 1)
  string(REGEX REPLACE ".*${pattern}.*" "\\1" version "${line}")
  if(NOT version)
    message(FATAL_ERROR "QUARN_STATIC: no version of ${package} in ${header}")
  endif()
  set(${result} ${version} PARENT_SCOPE)
endfunction()
quarn_static_version(nlohmann_json ${quarn_static_include}/nlohmann/detail/abi_macros.hpp
  "define NLOHMANN_JSON_VERSION_MAJOR ([0-9]+)" json_major)
quarn_static_version(CLI11 ${quarn_static_include}/CLI/Version.hpp
  "CLI11_VERSION \"([0-9.]+)\"" cli11_version)
quarn_static_version(pugixml ${QUARN_PUGIXML_SOURCE}/src/pugixml.hpp
  "define PUGIXML_VERSION ([0-9]+)" pugixml_number)
math(EXPR pugixml_major "${pugixml_number} / 1000")
math(EXPR pugixml_minor "${pugixml_number} % 1000 / 10")

# Writes the package files of PACKAGE (VERSION) that find_package() reads:
# its config file, of the CMake code TEXT, and a version file; points
# PACKAGE_DIR at them.
include(CMakePackageConfigHelpers)
function(quarn_static_package package version text)
  set(dir ${CMAKE_BINARY_DIR}/static/packages/${package})
  file(WRITE ${dir}/${package}Config.cmake "# Written by cmake/static.cmake.\n${text}")
  write_basic_package_version_file(${dir}/${package}ConfigVersion.cmake
    VERSION ${version} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
  set(${package}_DIR ${dir} CACHE PATH "The package files of ${package} (QUARN_STATIC)" FORCE)
endfunction()
quarn_static_package(pugixml ${pugixml_major}.${pugixml_minor} "
if(NOT TARGET pugixml::pugixml)
  add_library(pugixml::pugixml ALIAS quarn_pugixml)
endif()
")
foreach(package nlohmann_json CLI11)
  set(version ${json_major})
  if(package STREQUAL "CLI11")
    set(version ${cli11_version})
  endif()
  quarn_static_package(${package} ${version} "
if(NOT TARGET ${package}::${package})
  add_library(${package}::${package} INTERFACE IMPORTED)
  set_target_properties(${package}::${package} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${quarn_static_include})
endif()
")
endforeach()

# What the bundles hold beside the installed programs, pages and documents
# (the install component "bundle"): the licence, the CI step, and the notices of the
# libraries linked into the programs, as Debian ships them: the C library and
# the C++ runtime of this compiler, pugixml's source package, nlohmann-json
# and CLI11.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT bundle)
# The one CI step of the GitHub action and the GitLab template.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/quarn-check-ci
        DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT bundle)
set(quarn_notices ${CMAKE_INSTALL_DATAROOTDIR}/doc/quarn-check/libraries)
find_program(QUARN_DPKG_QUERY dpkg-query REQUIRED)
# The Debian copyright file of the package that holds FILE, into RESULT.
function(quarn_static_copyright file result)
  file(REAL_PATH "${file}" path)
  execute_process(COMMAND ${QUARN_DPKG_QUERY} -S ${path}
                  OUTPUT_VARIABLE owner RESULT_VARIABLE failed
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REGEX REPLACE ":.*" "" package "${owner}")
  if(failed OR NOT EXISTS /usr/share/doc/${package}/copyright)
    message(FATAL_ERROR "QUARN_STATIC: no Debian copyright file for ${path}")
  endif()
  set(${result} /usr/share/doc/${package}/copyright PARENT_SCOPE)
endfunction()
foreach(library libc libstdc++)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${library}.a
                  OUTPUT_VARIABLE archive OUTPUT_STRIP_TRAILING_WHITESPACE)
  quarn_static_copyright("${archive}" copyright)
  list(APPEND quarn_notice_files ${copyright})
  list(APPEND quarn_notice_names ${library})
endforeach()
quarn_static_copyright(${QUARN_STATIC_nlohmann_json_hpp}/nlohmann/json.hpp json_copyright)
quarn_static_copyright(${QUARN_STATIC_CLI_CLI_hpp}/CLI/CLI.hpp cli11_copyright)
list(APPEND quarn_notice_files ${QUARN_PUGIXML_SOURCE}/debian/copyright
     ${json_copyright} ${cli11_copyright})
list(APPEND quarn_notice_names pugixml nlohmann-json CLI11)
foreach(file name IN ZIP_LISTS quarn_notice_files quarn_notice_names)
  install(FILES ${file} DESTINATION ${quarn_notices} RENAME ${name} COMPONENT bundle)
endforeach()
