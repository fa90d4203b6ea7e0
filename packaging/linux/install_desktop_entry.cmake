# Install step: writes the desktop entry. Its Exec names the installed program by full path, and
# that path is only final at install time (cmake --install --prefix overrides the configured
# prefix), so the entry cannot be written at configure time.
# Inputs: LDV_DESKTOP_TEMPLATE, LDV_DESKTOP_OUTPUT, LDV_INSTALL_BINDIR, LDV_INSTALL_DATADIR.

function(ldv_install_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

ldv_install_dir(bindir "${LDV_INSTALL_BINDIR}")
ldv_install_dir(datadir "${LDV_INSTALL_DATADIR}")
set(program "${bindir}/Ludovane")

# TryExec is a plain path. Exec is a command line: a path with reserved characters is quoted,
# with " ` $ \ escaped inside the quotes; then, as in every string value, a backslash is
# written twice, and a literal % is written twice so that it is not a field code.
set(LDV_DESKTOP_TRYEXEC "${program}")
string(REPLACE "\\" "\\\\" LDV_DESKTOP_TRYEXEC "${LDV_DESKTOP_TRYEXEC}")
set(exec "${program}")
if(exec MATCHES "[] \t\"'\\\\><~|&;$*?#()`[]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "%" "%%" LDV_DESKTOP_EXEC "${exec}")

configure_file("${LDV_DESKTOP_TEMPLATE}" "${LDV_DESKTOP_OUTPUT}" @ONLY)
# file(INSTALL) goes by time stamps, and installs into two prefixes can fall in the same second.
file(REMOVE "$ENV{DESTDIR}${datadir}/applications/ludovane.desktop")
file(INSTALL DESTINATION "${datadir}/applications" TYPE FILE RENAME ludovane.desktop FILES "${LDV_DESKTOP_OUTPUT}")
