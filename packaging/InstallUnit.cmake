# Writes one unit from lockserver.service.in, at install time: KIND, NAME, BINDIR, UNIT (its
# name), UNIT_SOURCE and UNIT_PATH are set by the caller (CMakeLists.txt). A line of the
# template that starts with @DOOR@ is the door-lock unit's only, one that starts with @OTHERS@
# the other kinds' only.
set(STATE ${NAME})
set(drop "@drop-this-line@")
if(KIND STREQUAL "door")
  set(DOOR "")
  set(OTHERS "${drop}")
else()
  set(DOOR "${drop}")
  set(OTHERS "")
endif()
configure_file("${UNIT_SOURCE}" "${UNIT_PATH}" @ONLY)
file(READ "${UNIT_PATH}" text)
string(REGEX REPLACE "${drop}[^\n]*\n" "" text "${text}")
file(WRITE "${UNIT_PATH}" "${text}")
