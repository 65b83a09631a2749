# pb_module(NAME [SOURCES...] DEPS ...): one static library per module, its
# public headers reachable as "NAME/header.hpp" from src/. Without SOURCES,
# every .cpp of the folder belongs to it.
function(pb_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT M_SOURCES)
    file(GLOB M_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(pb_${name} STATIC ${M_SOURCES})
  target_include_directories(pb_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(pb_${name} PUBLIC ${M_DEPS})
endfunction()

# pb_test(NAME SOURCES... DEPS ... [LABELS ...]): one GoogleTest binary.
function(pb_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # Discovered tests take one label only: the words are joined ("component+threads"),
  # and ctest -L matches any of them as a regular expression.
  string(JOIN "+" labels ${T_LABELS})
  # One target per label ("tests-unit", "tests-threads"...): a sanitizer build
  # compiles only the tests it runs.
  foreach(label ${T_LABELS})
    if(NOT TARGET tests-${label})
      add_custom_target(tests-${label})
    endif()
    add_dependencies(tests-${label} ${name})
  endforeach()
  if(CMAKE_CROSSCOMPILING)
    # One test per program, run through the emulator (wine): discovery would
    # start every program at build time.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 300)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}" TIMEOUT 300)
  endif()
endfunction()
