# Release packages with CPack, from what `cmake --install` installs (scripts/package.sh drives it):
#   - on Linux the Debian packages (cpack -G DEB), for a build configured with
#     CMAKE_INSTALL_PREFIX=/usr, split as Debian splits a library, one install component each:
#       liblgdriver0      component lib      the versioned shared library, its shlibs, ldconfig
#                                            through a trigger
#       liblgdriver-dev   component dev      headers, the liblgdriver.so link, CMake and
#                                            pkg-config files
#       lgdriver-tools    the default one    lgctl, lgsim and their manual pages (the tools'
#                                            own install rules name no component)
#       python3-lgdriver  component python   the Python binding for the system's python3
#     each with its copyright file and Debian changelog in /usr/share/doc/<package>;
#   - from the mingw-w64 build a zip, lgdriver-<version>-win64.zip (cpack -G ZIP), that runs where
#     it is unpacked: the DLL, lgctl.exe and the C++ runtime DLLs they load, side by side, the
#     headers and import libraries, the C example, the licence and the manual page as text.
#     Its DLLs are also those of the NuGet package, byte for byte (scripts/package.sh).
# Included last from the top-level CMakeLists.txt, once every install rule is known.
include(GNUInstallDirs)

# lgctl's and lgsim's install rules give no component, so they land in CMake's default one.
if(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME)
  set(LG_TOOLS_COMPONENT ${CMAKE_INSTALL_DEFAULT_COMPONENT_NAME})
else()
  set(LG_TOOLS_COMPONENT Unspecified)
endif()
include(LgManPages)

set(LG_DEB_MAINTAINER "lgdriver maintainers <lgdriver@lgdriver.invalid>" CACHE STRING
    "Maintainer of the Debian packages, \"name <address>\" (scripts/package.sh: LG_DEB_MAINTAINER)")

# The Python binding, into a folder the system's python3 searches (Debian:
# lib/python3/dist-packages); not installed unless a folder is given.
set(LG_INSTALL_PYTHON_DIR "" CACHE STRING
    "Where to install the Python binding, relative to the prefix (empty: not installed)")
if(LG_INSTALL_PYTHON_DIR AND EXISTS ${PROJECT_SOURCE_DIR}/bindings/python/lgdriver)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/bindings/python/lgdriver
          DESTINATION ${LG_INSTALL_PYTHON_DIR} COMPONENT python
          PATTERN "__pycache__" EXCLUDE PATTERN "*.pyc" EXCLUDE)
endif()

if(WIN32)
  # What a user reads first, beside the programs.
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
                ${PROJECT_SOURCE_DIR}/CHANGELOG.md
          DESTINATION . COMPONENT dev)
  # The guides the README links to.
  file(GLOB lg_doc_guides ${PROJECT_SOURCE_DIR}/docs/*.md)
  install(FILES ${lg_doc_guides} DESTINATION docs COMPONENT dev)
endif()

if(MINGW)
  # lgdriver.dll and lgctl.exe load the compiler's C++ runtime: it goes beside them, so that the
  # unpacked folder runs with nothing else on the path.
  foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${dll_path}" OR NOT EXISTS "${dll_path}")
      message(FATAL_ERROR "the compiler's ${dll} was not found (${dll_path})")
    endif()
    # Without its debug sections (libstdc++ shrinks from 23 to 4 MB); the code stays as built.
    set(stripped ${CMAKE_BINARY_DIR}/runtime/${dll})
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/runtime)
    execute_process(COMMAND ${CMAKE_STRIP} --strip-debug ${dll_path} -o ${stripped}
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      file(COPY_FILE ${dll_path} ${stripped})
    endif()
    install(FILES ${stripped} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib)
  endforeach()
  # The C host, with a CMakeLists.txt that finds the zip's headers and import library from
  # where it lies, and the cl command for a Developer Command Prompt.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt
                 ${PROJECT_BINARY_DIR}/examples-c/README.txt @ONLY)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/host_example.c
                ${PROJECT_SOURCE_DIR}/packaging/windows/CMakeLists.txt
                ${PROJECT_BINARY_DIR}/examples-c/README.txt
          DESTINATION examples/c COMPONENT dev)
  # What other builds made for Windows hosts, each in its folder when there is one: the NuGet
  # package and the compiled assembly (dotnet/), the Windows wheel (python/).
  set(LG_ZIP_DOTNET_DIR "" CACHE PATH "Files for the zip's dotnet/ folder (empty: none)")
  set(LG_ZIP_PYTHON_DIR "" CACHE PATH "Files for the zip's python/ folder (empty: none)")
  foreach(folder dotnet python)
    string(TOUPPER ${folder} upper)
    if(LG_ZIP_${upper}_DIR)
      install(DIRECTORY ${LG_ZIP_${upper}_DIR}/ DESTINATION ${folder} COMPONENT ${folder})
    endif()
  endforeach()
endif()

set(CPACK_PACKAGE_NAME lgdriver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "lgdriver developers")
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPackDeb would put it before every package's own
# synopsis, the first line of its description below.
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
if(MINGW)
  # The zip's DLL and lgctl.exe are linked without symbols in an optimised build and installed
  # as linked: a strip at install time would write a new time into each one's header, so that
  # the NuGet package, which takes lgdriver.dll from the same install (scripts/package.sh),
  # would carry other bytes than the zip.
  foreach(target lgdriver lgctl)
    if(TARGET ${target})
      target_link_options(${target} PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
    endif()
  endforeach()
  set(CPACK_STRIP_FILES OFF)
else()
  set(CPACK_STRIP_FILES ON)
endif()

if(NOT WIN32)
  include(LgDebian)
endif()

# Windows zip: one folder, lgdriver-<version>-win64, with every component.
if(WIN32)
  set(CPACK_PACKAGE_FILE_NAME lgdriver-${PROJECT_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
endif()

include(CPack)
