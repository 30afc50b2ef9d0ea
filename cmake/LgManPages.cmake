# The manual pages lgctl(1) and lgsim(1), made by help2man from the programs' own --help and
# --version, so that a page cannot drift from what its program says (packaging/man/<tool>.h2m
# adds the sections --help has no place for). The Debian build installs them gzipped under
# share/man/man1; the Windows build runs lgctl.exe through its emulator (wine), since its help
# names Windows ports, and installs the page as plain text under man/.
# Off by default: scripts/package.sh turns it on (LG_MAN_PAGES), needing help2man and groff.
option(LG_MAN_PAGES "Make the manual pages of lgctl and lgsim (help2man)" OFF)
if(NOT LG_MAN_PAGES)
  return()
endif()
find_program(LG_HELP2MAN help2man REQUIRED)
if(WIN32)
  find_program(LG_GROFF groff REQUIRED)
endif()

set(LG_MAN_NAME_lgctl "the LG card reader/writer from a shell")
set(LG_MAN_NAME_lgsim "simulator of the LG card reader/writer on a pseudo-terminal")
set(LG_MAN_DIR ${PROJECT_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${LG_MAN_DIR})
foreach(tool lgctl lgsim)
  if(NOT TARGET ${tool})
    continue()
  endif()
  set(run $<TARGET_FILE:${tool}>)
  if(CMAKE_CROSSCOMPILING)
    # help2man runs `PROGRAM --help`: a wrapper runs it through the emulator, without the \r of
    # the Windows line ends.
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "\" \"" emulator)
    file(GENERATE OUTPUT ${LG_MAN_DIR}/${tool}
         CONTENT "#!/bin/sh\n\"${emulator}\" \"$<TARGET_FILE:${tool}>\" \"$@\" | tr -d '\\r'\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                          WORLD_READ WORLD_EXECUTE)
    set(run ${LG_MAN_DIR}/${tool})
  endif()
  set(include ${PROJECT_SOURCE_DIR}/packaging/man/${tool}.h2m)
  add_custom_command(OUTPUT ${LG_MAN_DIR}/${tool}.1
    COMMAND ${LG_HELP2MAN} --no-info --section=1 "--name=${LG_MAN_NAME_${tool}}"
            --include=${include} --output=${LG_MAN_DIR}/${tool}.1 ${run}
    DEPENDS ${tool} ${include}
    COMMENT "Manual page ${tool}(1)" VERBATIM)
  if(WIN32)
    # Plain text, without the terminal's bold and underlining, and no word broken at a line end.
    add_custom_command(OUTPUT ${LG_MAN_DIR}/${tool}.txt
      COMMAND ${CMAKE_COMMAND} -E env GROFF_NO_SGR=1
              ${LG_GROFF} -man -Tutf8 -rHY=0 -P-cbou ${LG_MAN_DIR}/${tool}.1 > ${LG_MAN_DIR}/${tool}.txt
      DEPENDS ${LG_MAN_DIR}/${tool}.1)
    add_custom_target(lg_man_${tool} ALL DEPENDS ${LG_MAN_DIR}/${tool}.txt)
    install(FILES ${LG_MAN_DIR}/${tool}.txt DESTINATION man COMPONENT ${LG_TOOLS_COMPONENT})
  else()
    add_custom_command(OUTPUT ${LG_MAN_DIR}/${tool}.1.gz
      COMMAND gzip -9nc ${LG_MAN_DIR}/${tool}.1 > ${LG_MAN_DIR}/${tool}.1.gz
      DEPENDS ${LG_MAN_DIR}/${tool}.1)
    add_custom_target(lg_man_${tool} ALL DEPENDS ${LG_MAN_DIR}/${tool}.1.gz)
    install(FILES ${LG_MAN_DIR}/${tool}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
            COMPONENT ${LG_TOOLS_COMPONENT})
  endif()
endforeach()
