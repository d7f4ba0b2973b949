# Runs at install time: the menu entry names the installed launcher by its
# full path, so that it shows and takes quorvel:// links from any prefix,
# the folders on PATH or not. Inputs: QUORVEL_DESKTOP_IN (the entry with
# @QUORVEL_EXEC@ in its Exec line), QUORVEL_DESKTOP_OUT, QUORVEL_BINDIR
# (relative to the prefix, or absolute).
if(IS_ABSOLUTE "${QUORVEL_BINDIR}")
  set(program "${QUORVEL_BINDIR}/quorvel")
else()
  set(program "${CMAKE_INSTALL_PREFIX}/${QUORVEL_BINDIR}/quorvel")
endif()
# An Exec argument with a reserved character is quoted, with \ " ` $ escaped
# inside the quotes; the desktop file's string escaping then doubles every
# backslash, and a field code's % is written twice.
if(program MATCHES "[ \t\n\"'\\\\><~|&;$*?#()`%]")
  string(REPLACE "\\" "\\\\" quoted "${program}")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  string(REPLACE "`" "\\`" quoted "${quoted}")
  string(REPLACE "$" "\\$" quoted "${quoted}")
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  string(REPLACE "%" "%%" quoted "${quoted}")
  set(QUORVEL_EXEC "\"${quoted}\"")
else()
  set(QUORVEL_EXEC "${program}")
endif()
if(program MATCHES "%")
  # The escape is the standard's, but GLib looks for the program before it
  # undoes it, and then ignores the entry.
  message(WARNING "${program}: a % in the path keeps GLib's desktops from starting Quorvel from its menu entry")
endif()
configure_file("${QUORVEL_DESKTOP_IN}" "${QUORVEL_DESKTOP_OUT}" @ONLY)
