# Warnings are errors across the tree; lg_warnings() applies them to one target.
function(lg_warnings target)
  if(MSVC)
    # C4251 (std::string members of exported classes) is by design: the DLL and its hosts share
    # one C++ runtime.
    target_compile_options(${target} PRIVATE /W4 /WX /utf-8 /wd4251)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  endif()
endfunction()
