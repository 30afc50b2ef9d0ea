# `cmake --install`: the shared library, its public headers under include/lgdriver/ with their
# sub-folders, a CMake package (find_package(lgdriver) gives lgdriver::lgdriver) and a
# pkg-config file. Included from src/CMakeLists.txt once the library and version.h exist.
# Install components, which the Debian packages follow (cmake/LgPackage.cmake): `lib` is what a
# program needs at run time (the versioned shared library, the DLL), `dev` what a host's build
# needs (headers, the unversioned link, import libraries, CMake and pkg-config files).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(LG_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/lgdriver)

install(TARGETS lgdriver EXPORT lgdriverTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
# For MSVC hosts of the mingw build: the exports and the import library made from them.
if(MINGW)
  install(FILES ${LG_DEF_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  if(LG_LLVM_DLLTOOL)
    install(FILES ${LG_MSVC_IMPLIB} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  endif()
endif()

# The public headers are the umbrella header and exactly what it includes, so the two lists
# cannot drift apart.
set(LG_HEADER_ROOT ${PROJECT_SOURCE_DIR}/src/lgdriver)
file(STRINGS ${LG_HEADER_ROOT}/lgdriver.h LG_UMBRELLA_INCLUDES REGEX "^#include \"lgdriver/")
# The C interface's header stands alone: C hosts include nothing else.
install(FILES ${LG_HEADER_ROOT}/lgdriver.h ${LG_HEADER_ROOT}/lgdriver_c.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lgdriver COMPONENT dev)
foreach(line IN LISTS LG_UMBRELLA_INCLUDES)
  string(REGEX REPLACE "^#include \"lgdriver/([^\"]+)\".*" "\\1" header "${line}")
  if(header STREQUAL "version.h")
    set(file ${PROJECT_BINARY_DIR}/src/lgdriver/version.h)  # made by configure_file
  else()
    set(file ${LG_HEADER_ROOT}/${header})
  endif()
  get_filename_component(folder "${header}" DIRECTORY)
  install(FILES ${file} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lgdriver/${folder} COMPONENT dev)
endforeach()

install(EXPORT lgdriverTargets NAMESPACE lgdriver:: DESTINATION ${LG_PACKAGE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/lgdriverConfig.cmake.in
  ${PROJECT_BINARY_DIR}/lgdriverConfig.cmake INSTALL_DESTINATION ${LG_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/lgdriverConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/lgdriverConfig.cmake
              ${PROJECT_BINARY_DIR}/lgdriverConfigVersion.cmake
        DESTINATION ${LG_PACKAGE_DIR} COMPONENT dev)

# pkg-config: the prefix is found from the .pc file's own place, so that an install under
# another --prefix than the configured one still describes itself rightly. The Debian packages
# (LG_DEBIAN_PACKAGES, scripts/package.sh) are installed where they were configured for, /usr:
# their file names the prefix itself, so that pkg-config gives a plain -I/usr/include (which it
# then leaves out, as a system folder) rather than a path climbing out of the pkgconfig folder.
option(LG_DEBIAN_PACKAGES
       "Install as the Debian packages hold it: documents per package, a fixed pkg-config prefix" OFF)
set(LG_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR LG_DEBIAN_PACKAGES)
  set(LG_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH LG_PC_TO_PREFIX /${LG_PC_DIR} /)
  string(REGEX REPLACE "/$" "" LG_PC_TO_PREFIX "${LG_PC_TO_PREFIX}")
  set(LG_PC_PREFIX "\${pcfiledir}/${LG_PC_TO_PREFIX}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/lgdriver.pc.in ${PROJECT_BINARY_DIR}/lgdriver.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/lgdriver.pc DESTINATION ${LG_PC_DIR} COMPONENT dev)
