# Runs at install time (from `cmake --install`): writes the user unit and the desktop entry for
# the prefix being installed to, so `--prefix ~/.local` and `/usr/local` both name the
# programs where they end up (DESTDIR is not part of those paths: it is only where the tree is
# staged). Inputs: LK_SOURCE_DIR, LK_OUT_DIR, LK_BINDIR (GNUInstallDirs', absolute or relative
# to the prefix), LK_WINDOW_CLASS; CMAKE_INSTALL_PREFIX is the install's own.
if(IS_ABSOLUTE "${LK_BINDIR}")
  set(bindir "${LK_BINDIR}")
else()
  set(bindir "${CMAKE_INSTALL_PREFIX}/${LK_BINDIR}")
endif()
cmake_path(NORMAL_PATH bindir)
string(REGEX REPLACE "(.)/$" "\\1" bindir "${bindir}")
if(bindir MATCHES "[\n\r\t]" OR NOT IS_ABSOLUTE "${bindir}")
  message(FATAL_ERROR "Larkspire cannot be installed under \"${bindir}\": the folder must be an absolute path without line breaks or tabs")
endif()

# A program path as the first word of a systemd command line: "%" would start a specifier, and
# a path with spaces, quotes or backslashes is written quoted. (systemd expands no variables in
# the program's own path, so "$" stays as it is.)
function(lk_unit_word path out)
  string(REPLACE "%" "%%" w "${path}")
  if(w MATCHES "[ \"'\\\\;]")
    string(REPLACE "\\" "\\\\" w "${w}")
    string(REPLACE "\"" "\\\"" w "${w}")
    set(w "\"${w}\"")
  endif()
  set(${out} "${w}" PARENT_SCOPE)
endfunction()

# A program path as a desktop entry's Exec key: quoted where a character is reserved, with "\\",
# "\"", "`" and "$" escaped inside the quotes, "%" doubled, and then the key's own escaping of
# backslashes.
function(lk_desktop_exec path out)
  set(w "${path}")
  if(w MATCHES "[^A-Za-z0-9/._+,:@=-]")
    string(REPLACE "\\" "\\\\" w "${w}")
    string(REPLACE "\"" "\\\"" w "${w}")
    string(REPLACE "`" "\\`" w "${w}")
    string(REPLACE "$" "\\$" w "${w}")
    set(w "\"${w}\"")
  endif()
  string(REPLACE "%" "%%" w "${w}")
  string(REPLACE "\\" "\\\\" w "${w}")
  set(${out} "${w}" PARENT_SCOPE)
endfunction()

lk_unit_word("${bindir}/larkspire" LK_EXEC_START)
lk_desktop_exec("${bindir}/larkspire-runner" LK_EXEC_WINDOW)
configure_file("${LK_SOURCE_DIR}/larkspire.service.in" "${LK_OUT_DIR}/larkspire.service" @ONLY)
configure_file("${LK_SOURCE_DIR}/larkspire-runner.desktop.in" "${LK_OUT_DIR}/larkspire-runner.desktop" @ONLY)
