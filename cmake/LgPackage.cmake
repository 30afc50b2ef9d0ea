# Release packages with CPack, from what `cmake --install` installs (scripts/package.sh drives it):
#   - on Linux a Debian package, lgdriver_<version>_amd64.deb (cpack -G DEB), for a build
#     configured with CMAKE_INSTALL_PREFIX=/usr;
#   - from the mingw-w64 build a zip, lgdriver-<version>-win64.zip (cpack -G ZIP), that runs where
#     it is unpacked: the DLL, lgctl.exe and the C++ runtime DLLs they load, side by side.
# Included last from the top-level CMakeLists.txt, once every install rule is known.
include(GNUInstallDirs)

# What a user reads first, beside the programs.
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION .)
else()
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# The Python binding, into a folder the system's python3 searches (Debian:
# lib/python3/dist-packages); not installed unless a folder is given.
set(LG_INSTALL_PYTHON_DIR "" CACHE STRING
    "Where to install the Python binding, relative to the prefix (empty: not installed)")
if(LG_INSTALL_PYTHON_DIR AND EXISTS ${PROJECT_SOURCE_DIR}/bindings/python/lgdriver)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/bindings/python/lgdriver
          DESTINATION ${LG_INSTALL_PYTHON_DIR}
          PATTERN "__pycache__" EXCLUDE PATTERN "*.pyc" EXCLUDE)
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
    install(FILES ${stripped} DESTINATION ${CMAKE_INSTALL_BINDIR})
  endforeach()
  # The C# binding's sources, for .NET hosts (the wrapper and its example, not its tests).
  foreach(folder Lgdriver Example)
    if(EXISTS ${PROJECT_SOURCE_DIR}/bindings/dotnet/${folder})
      install(DIRECTORY ${PROJECT_SOURCE_DIR}/bindings/dotnet/${folder}
              DESTINATION bindings/dotnet
              PATTERN "bin" EXCLUDE PATTERN "obj" EXCLUDE)
    endif()
  endforeach()
endif()

set(CPACK_PACKAGE_NAME lgdriver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "lgdriver developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "driver library and tools for the LG contactless card reader/writer")
set(CPACK_PACKAGE_DESCRIPTION
    "lgdriver drives the LG, the contactless card reader/writer of a transit fare-card system, \
over a serial line: the shared library with its C++ classes and its C interface, the headers, \
the CMake package and pkg-config file for hosts, the Python binding, lgctl (the device from a \
shell: identification, working key, the card in the slot, APDU scripts, result codes, finding \
the port) and lgsim (a device simulator on a pseudo-terminal).")
set(CPACK_STRIP_FILES ON)

# Debian
set(CPACK_DEBIAN_PACKAGE_NAME lgdriver)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # lgdriver_<version>_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "lgdriver developers <lgdriver@invalid>")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
# Depends computed by dpkg-shlibdeps from what the binaries link; shlibs for packages that build
# against the library; ldconfig runs on install and removal (CPack adds it for a library
# under /usr/lib).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
if(LG_INSTALL_PYTHON_DIR)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3")
endif()

# Windows zip
if(WIN32)
  set(CPACK_PACKAGE_FILE_NAME lgdriver-${PROJECT_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()

include(CPack)
