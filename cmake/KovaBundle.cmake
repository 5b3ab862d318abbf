# The bundle: the resources the program reads at run time (page templates,
# style sheets, scripts, images), staged at build time into
# <build>/share/kova, the same layout `cmake --install` gives
# <prefix>/share/kova. The page scripts jQuery, jQuery UI and Autolinker come
# from Debian's packages (scripts/packages.txt) under the names the pages use.
include(GNUInstallDirs)

set(KOVA_BUNDLE_SUBDIR ${CMAKE_INSTALL_DATADIR}/kova)
set(KOVA_BUNDLE_DIR ${CMAKE_BINARY_DIR}/${KOVA_BUNDLE_SUBDIR})
file(RELATIVE_PATH KOVA_BUNDLE_RELATIVE_TO_PROGRAM
  ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_DATADIR}/kova)

# Debian file, then its name in the bundle.
set(kova_system_scripts
  /usr/share/javascript/jquery/jquery.min.js web/jquery-3.3.1.min.js
  /usr/share/javascript/jquery-ui/jquery-ui.min.js web/jquery-ui.min.js
  /usr/share/javascript/autolinker/Autolinker.min.js web/Autolinker.min.js)

set(kova_bundle_files "")
file(GLOB_RECURSE kova_resources CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/resources
  ${PROJECT_SOURCE_DIR}/resources/web/*
  ${PROJECT_SOURCE_DIR}/resources/images/*
  ${PROJECT_SOURCE_DIR}/resources/InboxKovaImages/*)
foreach(file IN LISTS kova_resources)
  add_custom_command(OUTPUT ${KOVA_BUNDLE_DIR}/${file}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/resources/${file} ${KOVA_BUNDLE_DIR}/${file}
    DEPENDS ${PROJECT_SOURCE_DIR}/resources/${file}
    VERBATIM)
  list(APPEND kova_bundle_files ${KOVA_BUNDLE_DIR}/${file})
endforeach()

while(kova_system_scripts)
  list(POP_FRONT kova_system_scripts source name)
  if(NOT EXISTS ${source})
    message(FATAL_ERROR "${source} is missing: install the packages of scripts/packages.txt "
      "(scripts/install-deps)")
  endif()
  # Debian ships some of these as links; the bundle holds the file itself.
  file(REAL_PATH ${source} real_source)
  add_custom_command(OUTPUT ${KOVA_BUNDLE_DIR}/${name}
    COMMAND ${CMAKE_COMMAND} -E copy ${real_source} ${KOVA_BUNDLE_DIR}/${name}
    DEPENDS ${real_source}
    VERBATIM)
  list(APPEND kova_bundle_files ${KOVA_BUNDLE_DIR}/${name})
endwhile()

# The composer's script is also looked up under the name "composer.js".
add_custom_command(OUTPUT ${KOVA_BUNDLE_DIR}/web/composer.js
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/resources/web/ComposerMac.js
    ${KOVA_BUNDLE_DIR}/web/composer.js
  DEPENDS ${PROJECT_SOURCE_DIR}/resources/web/ComposerMac.js
  VERBATIM)
list(APPEND kova_bundle_files ${KOVA_BUNDLE_DIR}/web/composer.js)

add_custom_target(kova_bundle ALL DEPENDS ${kova_bundle_files})
install(DIRECTORY ${KOVA_BUNDLE_DIR}/ DESTINATION ${KOVA_BUNDLE_SUBDIR})

# What the desktop needs of an installed Kova: its entry (the sign-in
# redirect, message files and winmail.dat, the launcher) and its icon.
install(CODE "
  set(KOVA_DESKTOP_SOURCE \"${PROJECT_SOURCE_DIR}/resources/kova.desktop\")
  set(KOVA_DESKTOP_STAGING \"${CMAKE_BINARY_DIR}/desktop-entry\")
  set(KOVA_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(KOVA_INSTALL_DATADIR \"${CMAKE_INSTALL_DATADIR}\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/KovaInstallDesktopEntry.cmake)
install(FILES ${PROJECT_SOURCE_DIR}/resources/kova.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
