# Install rules of the library: included from the top-level CMakeLists.txt
# after the `vesk` target exists.
include(CMakePackageConfigHelpers)

# What a user includes. Every project header these include (directly or not)
# is installed with them, so the set stays complete when they change.
set(VESK_PUBLIC_HEADERS
  vesk/encoder/compressor.hpp
  vesk/encoder/loaders.hpp
  vesk/reader/reader.hpp
  vesk/format/container.hpp
  vesk/tiled/encoder.hpp
  vesk/tiled/auto_encode.hpp
  vesk/utils/dates.hpp
  vesk/core/ndarray.hpp
  vesk/core/datetime.hpp
  vesk/core/errors.hpp
  vesk/core/library_output.hpp)

function(vesk_header_closure out)
  set(todo ${ARGN})
  set(seen "")
  while(todo)
    list(POP_FRONT todo header)
    if(header IN_LIST seen OR NOT EXISTS ${PROJECT_SOURCE_DIR}/src/${header})
      continue()
    endif()
    list(APPEND seen ${header})
    file(STRINGS ${PROJECT_SOURCE_DIR}/src/${header} lines REGEX "^#include \"vesk/")
    foreach(line ${lines})
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
      list(APPEND todo ${included})
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

vesk_header_closure(VESK_INSTALLED_HEADERS ${VESK_PUBLIC_HEADERS})
foreach(header ${VESK_INSTALLED_HEADERS})
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/src/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir})
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/generated/vesk/version.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vesk)

set_target_properties(vesk PROPERTIES EXPORT_NAME vesk)
install(TARGETS vesk EXPORT VeskTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

set(VESK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vesk)
install(EXPORT VeskTargets NAMESPACE Vesk:: DESTINATION ${VESK_CMAKE_DIR})
if(TARGET Eigen3::Eigen)
  set(VESK_FIND_EIGEN "find_dependency(Eigen3 3.4 NO_MODULE)")
else()
  set(VESK_FIND_EIGEN "")
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VeskConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/VeskConfig.cmake INSTALL_DESTINATION ${VESK_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/VeskConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/VeskConfig.cmake ${PROJECT_BINARY_DIR}/package/VeskConfigVersion.cmake
  DESTINATION ${VESK_CMAKE_DIR})

# The prefix is found from the file's own place, so `cmake --install --prefix`
# anywhere gives a working file.
file(RELATIVE_PATH VESK_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" VESK_PC_TO_PREFIX "${VESK_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vesk.pc.in ${PROJECT_BINARY_DIR}/package/vesk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/vesk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
