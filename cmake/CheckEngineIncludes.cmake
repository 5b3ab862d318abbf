# cmake -DFILES=<list file> -DSTAMP=<file> -P CheckEngineIncludes.cmake
# Fails when a file of the engine (the folders below the interface) includes
# a header of GTK, GDK, gtkmm or WebKit: the engine must not see the UI.
file(STRINGS ${FILES} files)
set(offenders "")
foreach(f IN LISTS files)
  file(STRINGS ${f} hits REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](gtk|gtkmm|gdk|gdkmm|webkit|jsc)(/|\\.h)")
  if(hits)
    list(APPEND offenders "${f}: ${hits}")
  endif()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " text)
  message(FATAL_ERROR "The engine includes interface headers:\n  ${text}")
endif()
file(TOUCH ${STAMP})
