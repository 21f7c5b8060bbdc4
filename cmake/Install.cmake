# Install rules of the library: included from the top-level CMakeLists.txt
# after the `vesk` target exists.
include(CMakePackageConfigHelpers)

# What a program includes: one header per entry point of the library (the
# README's table lists the same headers). Every project header these include,
# directly or not, is installed with them so that each compiles on its own;
# those are internals that programs do not include themselves.
set(VESK_PUBLIC_HEADERS
  # encoding
  vesk/encoder/compressor.hpp            # VESKCompressor
  vesk/encoder/loaders.hpp               # VESKDatasetLoader
  vesk/encoder/gpu/gpu_compressor.hpp    # the "tcnn_cuda" back end
  vesk/tiled/encoder.hpp                 # encode_tiled
  vesk/tiled/auto_encode.hpp             # auto_encode, estimate_config, compress
  vesk/planner/param_planner.hpp         # estimate_params, Plan
  vesk/planner/param_math.hpp            # the configuration calculator
  # inputs
  vesk/sources/sources.hpp               # open_source, DataSource
  vesk/sources/source_probe.hpp          # probe, ProbeResult
  vesk/sources/hls.hpp                   # HlsTileSource
  vesk/sources/npy_convert.hpp           # convert_tif_folder_to_npy
  vesk/sources/stream_sources.hpp        # ZarrStreamingSource
  # reading
  vesk/reader/reader.hpp                 # VESKReader
  vesk/dataset/dataset.hpp               # VESKDataset, vesk::open
  vesk/dataset/chunk_mosaic.hpp          # MultiChunkReaderShim
  vesk/dataset/collection.hpp            # VESKCollection
  vesk/server/cube_server.hpp            # CubeService
  vesk/interop/overview.hpp              # bake_overview, read_overview
  vesk/interop/interop.hpp               # GeoTIFF, labelled-array and NetCDF exports
  vesk/analysis/vegetation.hpp           # NDVI, EVI, NDWI, NDMI, gradients
  # records and helpers
  vesk/format/container.hpp              # containers: open, validate, pack
  vesk/format/chunk_codec.hpp            # chunk blobs: read_chunk_bytes, write_chunk_bytes
  vesk/utils/compression.hpp             # decompression of stored payloads
  vesk/utils/dates.hpp
  vesk/core/ndarray.hpp
  vesk/core/datetime.hpp
  vesk/core/errors.hpp
  vesk/core/library_output.hpp)         # where the library's lines go
# The LibTorch network (component Torch) and the desktop viewer (component
# Viewer), when this build made them.
set(VESK_TORCH_PUBLIC_HEADERS vesk/models/network_torch.hpp)
set(VESK_VIEWER_PUBLIC_HEADERS vesk/viewer/interactive.hpp)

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

foreach(header ${VESK_PUBLIC_HEADERS} ${VESK_TORCH_PUBLIC_HEADERS} ${VESK_VIEWER_PUBLIC_HEADERS})
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/src/${header})
    message(FATAL_ERROR "public header ${header} does not exist")
  endif()
endforeach()

# An install copies what the build made: a build of some targets only
# (./run.sh builds its programs) installs the library and those of the
# programs and optional parts (the LibTorch network, the viewer) it made.
# Without the library there is no package, and the install stops before it
# copies anything. The install-time steps are in cmake/InstallTime.cmake.
set(VESK_INSTALL_TIME ${PROJECT_SOURCE_DIR}/cmake/InstallTime.cmake)
install(CODE "include(\"${VESK_INSTALL_TIME}\")
vesk_install_require(\"$<TARGET_FILE:vesk>\" \"${PROJECT_BINARY_DIR}\")")

vesk_header_closure(VESK_INSTALLED_HEADERS ${VESK_PUBLIC_HEADERS})
foreach(header ${VESK_INSTALLED_HEADERS})
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/src/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir})
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/generated/vesk/version.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vesk)
# The library's entry headers; those of the parts installed are added at
# install time (vesk_install_header_list, last).
string(REPLACE ";" "\n" _vesk_entry_lines "${VESK_PUBLIC_HEADERS};vesk/version.hpp")
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/package/public-headers-core.txt CONTENT "${_vesk_entry_lines}\n")

# An optional part's library (OPTIONAL: a build that did not make it installs
# without it) with its export set, pkg-config file and the headers its entry
# headers need beyond the library's; vesk_install_part keeps the last three
# out, and takes the export's targets file back, when the library is not
# built.
function(vesk_install_optional_part target export what pc entries)
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${target})
  install(TARGETS ${target} EXPORT ${export} ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} OPTIONAL)
  install(EXPORT ${export} NAMESPACE Vesk:: DESTINATION ${VESK_CMAKE_DIR})
  vesk_header_closure(closure ${entries})
  list(REMOVE_ITEM closure ${VESK_INSTALLED_HEADERS})
  install(CODE "vesk_install_part(\"$<TARGET_FILE:${target}>\" \"${what}\"
  TARGETS_FILE \"${VESK_CMAKE_DIR}/${export}\"
  PC_FILE \"${PROJECT_BINARY_DIR}/package/${pc}\" PC_DIR \"${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
  SOURCE_ROOT \"${PROJECT_SOURCE_DIR}/src\" INCLUDE_DIR \"${CMAKE_INSTALL_INCLUDEDIR}\"
  HEADERS ${closure} ENTRIES ${entries})")
endfunction()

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
if(TARGET vesk_torch)
  # LibTorch ships no pkg-config file: its libraries are named by folder and name.
  set(VESK_TORCH_PC_LIBS "")
  foreach(lib torch torch_cpu c10)
    find_library(VESK_TORCH_LIB_${lib} ${lib} HINTS ${TORCH_INSTALL_PREFIX}/lib)
    if(VESK_TORCH_LIB_${lib})
      get_filename_component(_dir ${VESK_TORCH_LIB_${lib}} DIRECTORY)
      string(APPEND VESK_TORCH_PC_LIBS " -L${_dir} -l${lib}")
    endif()
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/vesk-torch.pc.in ${PROJECT_BINARY_DIR}/package/vesk-torch.pc @ONLY)
  # Component Torch: its own export set, loaded by find_package(Vesk COMPONENTS Torch).
  vesk_install_optional_part(vesk_torch VeskTorchTargets "the LibTorch network, component Torch" vesk-torch.pc
                             "${VESK_TORCH_PUBLIC_HEADERS}")
endif()
if(TARGET vesk_viewer)
  # Named directly rather than through Requires.private: `pkg-config --static`
  # would otherwise ask for the static dependencies of Magick++ as well.
  list(JOIN MAGICKXX_LDFLAGS " " _magick)
  list(JOIN FONTCONFIG_LDFLAGS " " _fontconfig)
  set(VESK_VIEWER_PC_LIBS "${TK_LIBRARY} ${TCL_LIBRARY} -lX11 ${_magick} ${_fontconfig}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/vesk-viewer.pc.in ${PROJECT_BINARY_DIR}/package/vesk-viewer.pc @ONLY)
  # Component Viewer, as Torch above.
  vesk_install_optional_part(vesk_viewer VeskViewerTargets "the desktop viewer, component Viewer" vesk-viewer.pc
                             "${VESK_VIEWER_PUBLIC_HEADERS}")
endif()
install(CODE "vesk_install_header_list(\"${PROJECT_BINARY_DIR}/package/public-headers-core.txt\" \"${CMAKE_INSTALL_DATADIR}/vesk\")")
