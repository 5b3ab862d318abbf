# kova_library(<name> DEPS <targets...> [SOURCES <files...>] [EXCLUDE <files...>])
# One static library of every .cpp below the calling folder (or of the given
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
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${K_DEPS})
endfunction()

include(GoogleTest)

# kova_test(<name> LABEL <label> LIBS <targets...> [SOURCES <files...>] [EXCLUDE <files...>])
# One test program of every *_test.cpp below the calling folder (or the
# given sources), less the excluded ones, each GoogleTest case a CTest test
# with the label.
function(kova_test name)
  cmake_parse_arguments(K "" "LABEL" "LIBS;SOURCES;EXCLUDE;SERIAL" ${ARGN})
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
  if(K_LABEL STREQUAL "gui")
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/own-display)
  endif()
  # Tests that drive the display's pointer and keyboard (XTest) run alone: real
  # input is paced by the server and starves on a loaded machine.
  set(filter "")
  if(K_SERIAL)
    list(JOIN K_SERIAL ":" serial)
    set(filter TEST_FILTER "-${serial}")
    foreach(test ${K_SERIAL})
      add_test(NAME ${test} COMMAND ${name} --gtest_filter=${test})
      set_tests_properties(${test} PROPERTIES LABELS "${K_LABEL}" TIMEOUT 120 RUN_SERIAL TRUE)
    endforeach()
  endif()
  # The tests are listed when ctest runs, not after every link: a change to a
  # library relinks dozens of programs, and listing each at once doubled the
  # rebuild.
  gtest_discover_tests(${name}
    ${filter}
    PROPERTIES LABELS "${K_LABEL}" TIMEOUT 120
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST)
endfunction()
