# The header-only libraries of the tools and tests (CLI11, nlohmann-json), as interface targets
# lg_cli11 and lg_json. They come from the build machine's /usr/include. A cross build must not
# put that folder on its include path (it would shadow the target's C library), so there each
# library's own folder is reached through a link in a private include folder.
function(lg_header_only target header package)
  find_path(LG_${target}_DIR ${header} PATHS /usr/include /usr/local/include
            NO_CMAKE_FIND_ROOT_PATH)
  if(NOT LG_${target}_DIR)
    message(FATAL_ERROR "${header} is missing (Debian: ${package})")
  endif()
  set(dir ${LG_${target}_DIR})
  if(CMAKE_CROSSCOMPILING)
    set(dir ${CMAKE_BINARY_DIR}/third_party/${target})
    get_filename_component(folder ${header} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${LG_${target}_DIR}/${folder} ${dir}/${folder} SYMBOLIC)
  endif()
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE ${dir})
endfunction()

lg_header_only(lg_cli11 CLI/CLI.hpp libcli11-dev)
lg_header_only(lg_json nlohmann/json.hpp nlohmann-json3-dev)
