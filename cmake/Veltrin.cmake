# veltrin_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# One static library per subsystem; headers are included as "<folder>/<File>.h" from src/.
function(veltrin_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# veltrin_test(<name> SOURCES ... LIBS ...)
# One GoogleTest executable per library; each case is registered with ctest as Suite.Case.
function(veltrin_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VELTRIN_TEST_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures"
    VELTRIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# veltrin_benchmark(<name> SOURCES ... LIBS ...)
function(veltrin_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# veltrin_folder_library(<name> [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A library made of every .cpp below the current folder, so that parts written side by
# side need no edits to one shared list. Does nothing while the folder has no source yet.
macro(veltrin_folder_library name)
  file(GLOB_RECURSE _veltrin_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_veltrin_sources)
    veltrin_library(${name} SOURCES ${_veltrin_sources} ${ARGN})
  endif()
endmacro()

# veltrin_folder_test(<name> LIBS ...): one test executable from every .cpp below the folder.
macro(veltrin_folder_test name)
  file(GLOB_RECURSE _veltrin_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_veltrin_tests)
    veltrin_test(${name} SOURCES ${_veltrin_tests} ${ARGN})
  endif()
endmacro()
