# kova_library(<name> DEPS <targets...>)
# One static library of every .cpp below the calling folder. Sources are
# globbed so that adding a file never touches a shared list.
function(kova_library name)
  cmake_parse_arguments(K "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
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

# kova_test(<name> LABEL <label> LIBS <targets...> [SOURCES <files...>])
# One test program of every *_test.cpp below the calling folder (or the
# given sources), each GoogleTest case a CTest test with the label.
function(kova_test name)
  cmake_parse_arguments(K "" "LABEL" "LIBS;SOURCES" ${ARGN})
  if(K_SOURCES)
    set(srcs ${K_SOURCES})
  else()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${K_LIBS} kova_test_support)
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${K_LABEL}" TIMEOUT 120
    DISCOVERY_TIMEOUT 60)
endfunction()

# kova_test_code(<dir>)
# Test sources (not the libraries under test) build without optimisation and
# with line tables only: they are mostly GoogleTest macros and fixtures, which
# optimisation and full debug information make twice as slow to compile.
# Applies to every target defined in <dir> and the folders below it.
function(kova_test_code dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      target_compile_options(${target} PRIVATE "$<$<NOT:$<CONFIG:Debug>>:-O1;-g1>")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kova_test_code(${sub})
  endforeach()
endfunction()
