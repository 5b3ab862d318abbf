# Run by `cmake --install`: writes the desktop entry with its Exec lines
# naming the installed program by its full path, which is only known at
# install time (--prefix), and installs it. KOVA_DESKTOP_SOURCE,
# KOVA_DESKTOP_STAGING, KOVA_INSTALL_BINDIR and KOVA_INSTALL_DATADIR are set
# by the install step before this script runs.
set(program "${CMAKE_INSTALL_PREFIX}/${KOVA_INSTALL_BINDIR}/kova")
# A quoted argument of an Exec line: the desktop entry's own escapes for
# backslash, quote, backquote and dollar, after the string escape of the
# backslash; "%" is doubled for the field codes.
string(REPLACE "\\" "\\\\\\\\" quoted "${program}")
string(REPLACE "\"" "\\\\\"" quoted "${quoted}")
string(REPLACE "`" "\\\\`" quoted "${quoted}")
string(REPLACE "$" "\\\\$" quoted "${quoted}")
string(REPLACE "%" "%%" quoted "${quoted}")
file(READ "${KOVA_DESKTOP_SOURCE}" entry)
string(REGEX REPLACE "(^|\n)Exec=kova( |\n)" "\\1Exec=@program@\\2" entry "${entry}")
string(REPLACE "@program@" "\"${quoted}\"" entry "${entry}")
file(WRITE "${KOVA_DESKTOP_STAGING}/kova.desktop" "${entry}")
file(INSTALL "${KOVA_DESKTOP_STAGING}/kova.desktop"
  DESTINATION "${CMAKE_INSTALL_PREFIX}/${KOVA_INSTALL_DATADIR}/applications")
