# Steps that `cmake --install` takes for what only some builds make: the
# install script of cmake/Install.cmake includes this file and calls these
# at install time (CMAKE_INSTALL_PREFIX set, DESTDIR honoured). They are
# macros, not functions, so that the files they install reach the install
# manifest of the calling script.

# Stops the install before anything is copied when the build has not made
# the library itself: without it there is no package to install.
macro(vesk_install_require archive build_dir)
  if(NOT EXISTS "${archive}")
    get_filename_component(_vesk_name "${archive}" NAME)
    message(FATAL_ERROR "${_vesk_name} is not built in ${build_dir}, so there is no package to install: build it "
                        "first (scripts/build.sh); nothing was installed")
  endif()
  set(_vesk_public_headers "")
endmacro()

# One line for a program the build did not make (its install rule is
# OPTIONAL and passes it over in silence).
macro(vesk_install_note file what)
  if(NOT EXISTS "${file}")
    get_filename_component(_vesk_name "${file}" NAME)
    message(STATUS "Not installed, as this build did not make it: ${_vesk_name} (${what})")
  endif()
endmacro()

# The library of an optional part, after its OPTIONAL install rule and its
# export rule. When the build made it, the part's pkg-config file and headers
# follow it and its entry headers join the list of public headers. When not,
# the CMake targets file that the export rule has just put in place is taken
# away again, so that find_package(Vesk) does not offer a library that is not
# there.
#   vesk_install_part(ARCHIVE WHAT TARGETS_FILE <dir/Name, no suffix> PC_FILE <file> PC_DIR <dir>
#                     SOURCE_ROOT <dir> INCLUDE_DIR <dir> HEADERS <paths...> ENTRIES <paths...>)
macro(vesk_install_part archive what)
  cmake_parse_arguments(_vesk_part "" "TARGETS_FILE;PC_FILE;PC_DIR;SOURCE_ROOT;INCLUDE_DIR" "HEADERS;ENTRIES" ${ARGN})
  set(_vesk_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  if(EXISTS "${archive}")
    file(INSTALL DESTINATION "${_vesk_root}/${_vesk_part_PC_DIR}" TYPE FILE FILES "${_vesk_part_PC_FILE}")
    foreach(_vesk_header IN LISTS _vesk_part_HEADERS)
      get_filename_component(_vesk_dir "${_vesk_header}" DIRECTORY)
      file(INSTALL DESTINATION "${_vesk_root}/${_vesk_part_INCLUDE_DIR}/${_vesk_dir}" TYPE FILE
           FILES "${_vesk_part_SOURCE_ROOT}/${_vesk_header}")
    endforeach()
    foreach(_vesk_header IN LISTS _vesk_part_ENTRIES)
      string(APPEND _vesk_public_headers "${_vesk_header}\n")
    endforeach()
  else()
    get_filename_component(_vesk_name "${archive}" NAME)
    message(STATUS "Not installed, as this build did not make it: ${_vesk_name} (${what}); the CMake targets "
                   "file installed for it is taken away again")
    file(GLOB _vesk_unbuilt "${_vesk_root}/${_vesk_part_TARGETS_FILE}.cmake" "${_vesk_root}/${_vesk_part_TARGETS_FILE}-*.cmake")
    if(_vesk_unbuilt)
      file(REMOVE ${_vesk_unbuilt})
      list(REMOVE_ITEM CMAKE_INSTALL_MANIFEST_FILES ${_vesk_unbuilt})
    endif()
  endif()
endmacro()

# The list of the public headers of what was installed (the install check
# compiles each on its own): the library's, then those of the parts.
macro(vesk_install_header_list core_list dest_dir)
  file(READ "${core_list}" _vesk_core_headers)
  set(_vesk_list_file "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${dest_dir}/public-headers.txt")
  message(STATUS "Installing: ${_vesk_list_file}")
  file(WRITE "${_vesk_list_file}" "${_vesk_core_headers}${_vesk_public_headers}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_vesk_list_file}")
endmacro()
