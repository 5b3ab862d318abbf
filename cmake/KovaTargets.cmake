# kova_add_library(<name> <sources...>)
# One of the product's libraries: static in the program (scripts/run), shared
# in the test build, whose dozens of test and benchmark programs would each
# carry a whole copy of the product with the sanitizers' check data (about
# 400 MB a program, 15 GB a tree): shared, the product is on disk once and
# each program links in a fraction of the time. The shared ones sit in one
# folder, which a test build's installed program finds by its run path.
function(kova_add_library name)
  if(KOVA_TEST_BUILD)
    add_library(${name} SHARED ${ARGN})
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${KOVA_SHARED_LIBRARY_DIR})
  else()
    add_library(${name} STATIC ${ARGN})
  endif()
endfunction()

# kova_library(<name> DEPS <targets...> [SOURCES <files...>] [EXCLUDE <files...>])
# One library (kova_add_library) of every .cpp below the calling folder (or of the given
# sources), less the excluded ones. Sources are globbed so that adding a file
# never touches a shared list.
function(kova_library name)
  cmake_parse_arguments(K "" "" "DEPS;SOURCES;EXCLUDE" ${ARGN})
  if(K_SOURCES)
    set(srcs ${K_SOURCES})
  else()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(K_EXCLUDE)
    list(REMOVE_ITEM srcs ${K_EXCLUDE})
  endif()
  if(NOT srcs)
    # A folder whose first source has not been written yet.
    set(srcs ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${srcs} "")
  endif()
  kova_add_library(${name} ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${K_DEPS})
endfunction()

# kova_late_library(<headers target> <path variable> <pkg prefix> <library file regex>)
# For a library the program opens on first use (platform/foundation/
# late_library.h) instead of linking it: an interface target with the
# package's include directories and compile flags (so sources compile exactly
# as when linked) and, in the caller's scope, the full path to open it by:
# the soname of the library the package would link, in that library's folder
# (a bare name would also be looked for in the working folder).
function(kova_late_library headers path_var prefix file_regex)
  get_target_property(includes PkgConfig::${prefix} INTERFACE_INCLUDE_DIRECTORIES)
  get_target_property(options PkgConfig::${prefix} INTERFACE_COMPILE_OPTIONS)
  add_library(${headers} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${headers} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${includes}"
    INTERFACE_COMPILE_OPTIONS "${options}")
  foreach(library IN LISTS ${prefix}_LINK_LIBRARIES)
    if(library MATCHES "${file_regex}")
      execute_process(COMMAND ${CMAKE_READELF} --dynamic ${library} OUTPUT_VARIABLE dynamic)
      if(dynamic MATCHES "Library soname: \\[([^]]+)\\]")
        get_filename_component(folder ${library} DIRECTORY)
        set(path ${folder}/${CMAKE_MATCH_1})
      endif()
    endif()
  endforeach()
  if(NOT path)
    message(FATAL_ERROR "No library matching ${file_regex} among ${${prefix}_LINK_LIBRARIES}")
  endif()
  set(${path_var} ${path} PARENT_SCOPE)
endfunction()

# kova_toolkit_first(<executable>)
# The loader binds every symbol a library needs by searching the libraries
# in the order the program names them, and the toolkit's C++ bindings alone
# bind tens of thousands at start, nearly all to themselves, GLib or GTK.
# Naming those first cuts the loader's work before main() by about a fifth.
# Not with a sanitizer, whose runtime must come first.
function(kova_toolkit_first target)
  if(NOT KOVA_SANITIZE)
    target_link_options(${target} PRIVATE LINKER:--push-state,--no-as-needed
      -lgtkmm-4.0 -lgiomm-2.68 -lglibmm-2.68 -lsigc-3.0 -lpangomm-2.48 -lcairomm-1.16
      -lgtk-4 -lgio-2.0 -lgobject-2.0 -lglib-2.0 -lstdc++ LINKER:--pop-state)
  endif()
endfunction()

include(GoogleTest)

# kova_test(<name> LABEL <label> LIBS <targets...> [SOURCES <files...>] [EXCLUDE <files...>]
#           [SERIAL <tests...>] [WITH_GL <tests...>])
# One test program of every *_test.cpp below the calling folder (or the
# given sources), less the excluded ones, each GoogleTest case a CTest test
# with the label. SERIAL tests run alone; WITH_GL display tests run with
# GTK's GL renderer, as for a user who chose it (GSK_RENDERER=gl), where the
# others draw as the program chooses on their virtual display.
function(kova_test name)
  cmake_parse_arguments(K "" "LABEL" "LIBS;SOURCES;EXCLUDE;SERIAL;WITH_GL" ${ARGN})
  if(K_SOURCES)
    set(srcs ${K_SOURCES})
  else()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(K_EXCLUDE)
    list(REMOVE_ITEM srcs ${K_EXCLUDE})
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${K_LIBS} kova_test_support)
  # Tests render pages from the bundle staged in the build tree.
  add_dependencies(${name} kova_bundle)
  # Display tests run each on an X server of their own: side by side on one
  # server they take the focus from each other's windows.
  # They draw with the renderer the program would choose there.
  if(K_LABEL STREQUAL "gui")
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/own-display)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/display_renderer.cpp)
    target_link_libraries(${name} PRIVATE kova_startup)
  endif()
  # Tests that drive the display's pointer and keyboard (XTest) run alone: real
  # input is paced by the server and starves on a loaded machine.
  # The sanitizers' checks make a test take about twice as long.
  set(timeout 120)
  if(KOVA_SANITIZE)
    set(timeout 240)
  endif()
  set(filter "")
  set(named ${K_SERIAL} ${K_WITH_GL})
  list(REMOVE_DUPLICATES named)
  if(named)
    list(JOIN named ":" excluded)
    set(filter TEST_FILTER "-${excluded}")
  endif()
  foreach(test ${named})
    add_test(NAME ${test} COMMAND ${name} --gtest_filter=${test})
    set_tests_properties(${test} PROPERTIES LABELS "${K_LABEL}" TIMEOUT ${timeout})
  endforeach()
  foreach(test ${K_SERIAL})
    set_tests_properties(${test} PROPERTIES RUN_SERIAL TRUE)
  endforeach()
  foreach(test ${K_WITH_GL})
    set_tests_properties(${test} PROPERTIES ENVIRONMENT GSK_RENDERER=gl)
  endforeach()
  # The tests are listed when ctest runs, not after every link: a change to a
  # library relinks dozens of programs, and listing each at once doubled the
  # rebuild.
  gtest_discover_tests(${name}
    ${filter}
    PROPERTIES LABELS "${K_LABEL}" TIMEOUT ${timeout}
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST)
endfunction()
