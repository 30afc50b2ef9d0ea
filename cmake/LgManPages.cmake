# The manual pages lgctl(1) and lgsim(1), written by hand in packaging/man/<tool>.1.in (the
# version, the date and the documentation's folder filled in here), into build/man/<tool>.1.
# scripts/check-man-pages.sh keeps them from drifting from the programs: every command, option
# and fault that a program's --help names must be on its page (check-docs.sh runs it on these
# files, test-packages.sh on the installed pages).
# Linux installs them gzipped under share/man/man1 with the tools. The Windows build installs
# lgctl's as plain text under man/ (groff renders it; package.sh turns LG_MAN_PAGES on there).
include(GNUInstallDirs)

if(WIN32)
  set(lg_man_default OFF)
else()
  set(lg_man_default ON)
endif()
option(LG_MAN_PAGES "Install the manual pages of lgctl and lgsim (on Windows as text, with groff)"
       ${lg_man_default})

# Every date in a package is the last commit's (SOURCE_DATE_EPOCH, which string(TIMESTAMP)
# follows), so the same commit makes the same pages.
string(TIMESTAMP LG_MAN_DATE "%Y-%m-%d" UTC)
# Where the documentation is, as the page's reader finds it.
if(WIN32)
  set(LG_MAN_DOCS "lgdriver\\-${PROJECT_VERSION}\\-win64\\e")  # the zip's folder, in roff
elseif(LG_DEBIAN_PACKAGES)
  set(LG_MAN_DOCS "${CMAKE_INSTALL_FULL_DATAROOTDIR}/doc/lgdriver-tools/")
else()
  set(LG_MAN_DOCS "${CMAKE_INSTALL_FULL_DOCDIR}/")
endif()

set(LG_MAN_DIR ${PROJECT_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${LG_MAN_DIR})
if(WIN32 AND LG_MAN_PAGES)
  find_program(LG_GROFF groff REQUIRED)
endif()
foreach(tool lgctl lgsim)
  if(NOT TARGET ${tool})
    continue()
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/packaging/man/${tool}.1.in ${LG_MAN_DIR}/${tool}.1 @ONLY)
  if(NOT LG_MAN_PAGES)
    continue()
  endif()
  if(WIN32)
    # Plain text, without the terminal's bold and underlining, and no word broken at a line end.
    add_custom_command(OUTPUT ${LG_MAN_DIR}/${tool}.txt
      COMMAND ${CMAKE_COMMAND} -E env GROFF_NO_SGR=1
              ${LG_GROFF} -man -Tutf8 -rHY=0 -P-cbou ${LG_MAN_DIR}/${tool}.1 > ${LG_MAN_DIR}/${tool}.txt
      DEPENDS ${LG_MAN_DIR}/${tool}.1)
    add_custom_target(lg_man_${tool} ALL DEPENDS ${LG_MAN_DIR}/${tool}.txt)
    install(FILES ${LG_MAN_DIR}/${tool}.txt DESTINATION man COMPONENT ${LG_TOOLS_COMPONENT})
  else()
    # Compressed as Debian compresses a page: best ratio, no name or time in the header.
    add_custom_command(OUTPUT ${LG_MAN_DIR}/${tool}.1.gz
      COMMAND gzip -9nc ${LG_MAN_DIR}/${tool}.1 > ${LG_MAN_DIR}/${tool}.1.gz
      DEPENDS ${LG_MAN_DIR}/${tool}.1)
    add_custom_target(lg_man_${tool} ALL DEPENDS ${LG_MAN_DIR}/${tool}.1.gz)
    install(FILES ${LG_MAN_DIR}/${tool}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
            COMPONENT ${LG_TOOLS_COMPONENT})
  endif()
endforeach()
