# The Debian packages' settings for CPack (see cmake/LgPackage.cmake, which includes this file
# on Linux): each package's documentation folder, control data and descriptions.

# Debian wants the copyright file and the changelog in the documentation folder of every
# package; the project's README and CHANGELOG go with the packages people read them for. A
# plain `cmake --install` puts the README, CHANGELOG and LICENSE in one folder instead.
set(LG_DEB_DIR ${PROJECT_BINARY_DIR}/debian)
# The guides the README links to, beside it wherever it goes.
file(GLOB LG_DOC_GUIDES ${PROJECT_SOURCE_DIR}/docs/*.md)
# LG_DEBIAN_PACKAGES: an option of cmake/LgInstall.cmake, which gives the packages' pkg-config
# file its fixed prefix.
if(NOT LG_DEBIAN_PACKAGES)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
                ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dev)
  install(FILES ${LG_DOC_GUIDES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT dev)
else()
  string(TIMESTAMP LG_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)  # SOURCE_DATE_EPOCH if set
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${LG_DEB_DIR}/copyright @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${LG_DEB_DIR}/changelog @ONLY)
  # Compressed as Debian compresses a changelog: best ratio, no name or time in the header.
  add_custom_command(OUTPUT ${LG_DEB_DIR}/changelog.gz
    COMMAND gzip -9nc ${LG_DEB_DIR}/changelog > ${LG_DEB_DIR}/changelog.gz
    DEPENDS ${LG_DEB_DIR}/changelog)
  add_custom_target(lg_deb_changelog ALL DEPENDS ${LG_DEB_DIR}/changelog.gz)
  set(LG_DEB_PACKAGES lib liblgdriver0 dev liblgdriver-dev ${LG_TOOLS_COMPONENT} lgdriver-tools)
  if(LG_INSTALL_PYTHON_DIR)
    list(APPEND LG_DEB_PACKAGES python python3-lgdriver)
  endif()
  while(LG_DEB_PACKAGES)
    list(POP_FRONT LG_DEB_PACKAGES component package)
    install(FILES ${LG_DEB_DIR}/copyright ${LG_DEB_DIR}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
    if(package MATCHES "-dev|-tools")
      install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
              DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
      install(FILES ${LG_DOC_GUIDES}
              DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}/docs COMPONENT ${component})
    endif()
  endwhile()
  # The hosts of examples/ in the development package's examples folder, as Debian keeps a
  # library's examples: the C one and the C++ one, with the CMakeLists.txt that builds both
  # against the installed package (find_package); each builds with pkg-config too.
  install(FILES ${PROJECT_SOURCE_DIR}/examples/host_example.c
                ${PROJECT_SOURCE_DIR}/examples/host_example.cpp
                ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/liblgdriver-dev/examples COMPONENT dev)
  # The binding's own README (installing, using, the trace) with the Python package.
  if(LG_INSTALL_PYTHON_DIR)
    install(FILES ${PROJECT_SOURCE_DIR}/bindings/python/README.md
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/python3-lgdriver COMPONENT python)
  endif()
endif()

# Debian. Descriptions: the synopsis, then the extended lines, each within 80 columns.
set(LG_DEB_ABOUT
    "lgdriver drives the LG, the contactless card reader/writer of a transit\n\
fare-card system, over a serial line at 115200 bit/s.")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # <package>_<version>_<architecture>.deb
set(CPACK_DEBIAN_PACKAGE_SOURCE lgdriver)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LG_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds the library that lgctl and lgsim link in the build tree; their Depends on
# liblgdriver0 is written below, as the library's shlibs file is not installed yet.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
set(LG_DEB_SAME_LIB "liblgdriver0 (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME liblgdriver0)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_DESCRIPTION "driver library for the LG contactless card reader/writer\n\
${LG_DEB_ABOUT}\n.\n\
This package holds the shared library: its C++ classes, one per device\n\
operation, and its C interface for hosts built with any compiler and for the\n\
Python and .NET bindings.")
# CPack would add maintainer scripts that run ldconfig for a library it finds; a dpkg trigger
# does it once per dpkg run instead, so the library's own dependencies and shlibs are written
# by cmake/LgDebLib.cmake at packaging time and CPack is told of no library here.
set(CPACK_DEBIAN_LIB_PACKAGE_SHLIBDEPS OFF)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/liblgdriver0.triggers
               ${LG_DEB_DIR}/lib/triggers COPYONLY)
file(WRITE ${LG_DEB_DIR}/lib/shlibs
     "liblgdriver ${PROJECT_VERSION_MAJOR} liblgdriver0 (>= ${PROJECT_VERSION})\n")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${LG_DEB_DIR}/lib/shlibs ${LG_DEB_DIR}/lib/triggers)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(LG_DEB_LIBRARY "$<TARGET_FILE:lgdriver>")
configure_file(${PROJECT_SOURCE_DIR}/cmake/LgDebLib.cmake.in
               ${PROJECT_BINARY_DIR}/LgDebLib.cmake.in @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/LgDebLib.cmake
     INPUT ${PROJECT_BINARY_DIR}/LgDebLib.cmake.in)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/LgDebLib.cmake)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME liblgdriver-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${LG_DEB_SAME_LIB}")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEV_DESCRIPTION "development files for the LG card reader/writer library\n\
${LG_DEB_ABOUT}\n.\n\
This package holds what a host's build needs: the headers (lgdriver.h for the\n\
C++ classes, lgdriver_c.h for the C interface), the liblgdriver.so link, the\n\
CMake package (find_package(lgdriver)) and the pkg-config file, and a complete\n\
host in C and in C++ as examples.")

set(LG_TOOLS_UPPER ${LG_TOOLS_COMPONENT})
string(TOUPPER ${LG_TOOLS_UPPER} LG_TOOLS_UPPER)
set(CPACK_DEBIAN_${LG_TOOLS_UPPER}_PACKAGE_NAME lgdriver-tools)
set(CPACK_DEBIAN_${LG_TOOLS_UPPER}_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_${LG_TOOLS_UPPER}_PACKAGE_DEPENDS "${LG_DEB_SAME_LIB}")
set(CPACK_DEBIAN_${LG_TOOLS_UPPER}_DESCRIPTION "LG card reader/writer from a shell, and its simulator\n\
${LG_DEB_ABOUT}\n.\n\
lgctl runs the library's commands from a shell, for technicians and\n\
developers: finding the device's port, identification, working key, the card\n\
in the slot and its ATR, APDU scripts, and the texts of result codes.\n\
.\n\
lgsim plays the device on a pseudo-terminal (or a real serial port), with a\n\
small card in its slot and fault injection, for desks without a device.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-lgdriver)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, ${LG_DEB_SAME_LIB}")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
# Byte-compiled on install and cleaned before removal, as Debian's Python packages are.
foreach(script postinst prerm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/python3-lgdriver.${script}
                 ${LG_DEB_DIR}/python/${script} COPYONLY)
  list(APPEND CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${LG_DEB_DIR}/python/${script})
endforeach()
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python binding of the LG card reader/writer library\n\
${LG_DEB_ABOUT}\n.\n\
This package holds the module lgdriver for the system's python3: the device's\n\
operations as methods of a Device, over the library's C interface (ctypes).")
