# Writes share/applications/lumaro.desktop with Exec naming the installed program; run by
# `cmake --install`, after LUMARO_DESKTOP_ENTRY_IN, LUMARO_BINDIR and LUMARO_DATADIR were set.
set(program "${CMAKE_INSTALL_PREFIX}/${LUMARO_BINDIR}/lumaro")
if(NOT IS_ABSOLUTE "${program}")
  message(FATAL_ERROR "the install prefix must be absolute: ${CMAKE_INSTALL_PREFIX}")
endif()
# Inside Exec's double quotes \ " ` $ take a backslash, and a value's own backslash is written
# twice; % is doubled for the field codes.
set(exec "${program}")
string(REPLACE "\\" "\\\\\\\\" exec "${exec}")
foreach(special "\"" "`" "$")
  string(REPLACE "${special}" "\\\\${special}" exec "${exec}")
endforeach()
string(REPLACE "%" "%%" exec "${exec}")
file(READ "${LUMARO_DESKTOP_ENTRY_IN}" entry)
string(REPLACE "@LUMARO_DESKTOP_EXEC@" "${exec}" entry "${entry}")
set(target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${LUMARO_DATADIR}/applications/lumaro.desktop")
message(STATUS "Installing: ${target}")
file(WRITE "${target}" "${entry}")
