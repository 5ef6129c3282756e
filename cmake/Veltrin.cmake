# Precompiled headers. Most of a Debug build's time went into parsing the same standard, JSON,
# GoogleTest, OpenCV and Qt headers in every file. Each set is compiled once: the standard and
# JSON headers in a small target of their own that every library reuses, the same with
# GoogleTest in one that every test reuses (the two differ in -fPIC against -fPIE, which a
# precompiled header must share with its users), and the Qt and OpenCV sets in the libraries
# and tests that use them. Only headers from outside the project go in: they never change
# between builds, and a file still includes what it uses, so the build is the same without.
# Off by default: in the sanitizer build most of a file's time goes into generating code, and
# loading a header of 120-250 MB into every compiler cost more than the parsing it saved
# (GCC 12, eight files with and without: 4 % more processor time with the headers).
option(VELTRIN_PRECOMPILE_HEADERS "Compile the heavy system headers once per kind of target" OFF)
set(VELTRIN_PCH_STANDARD
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstddef> <cstdint> <cstdlib>
  <cstring> <deque> <exception> <filesystem> <fstream> <functional> <iostream> <limits> <map>
  <memory> <mutex> <optional> <set> <span> <sstream> <stdexcept> <string> <string_view>
  <system_error> <thread> <unordered_map> <utility> <variant> <vector>
  <nlohmann/json.hpp>)
set(VELTRIN_PCH_GTEST <gtest/gtest.h>)
set(VELTRIN_PCH_OPENCV <opencv2/core.hpp> <opencv2/imgproc.hpp>)
set(VELTRIN_PCH_QT
  <QApplication> <QComboBox> <QCoreApplication> <QHBoxLayout> <QKeyEvent> <QLabel> <QLineEdit>
  <QMenu> <QObject> <QPainter> <QPointer> <QPushButton> <QString> <QTimer> <QToolButton>
  <QVBoxLayout> <QWidget>)
set(VELTRIN_PCH_QT_TEST <QSignalSpy> <QTest>)

# veltrin_precompiled_headers(<target> <kind>): kind is "library" or "test" (the shared sets),
# or "own" followed by the target's own list of header sets.
function(veltrin_precompiled_headers target kind)
  if(NOT VELTRIN_PRECOMPILE_HEADERS)
    return()
  endif()
  if(kind STREQUAL "own")
    set(headers)
    foreach(set IN LISTS ARGN)
      list(APPEND headers ${VELTRIN_PCH_${set}})
    endforeach()
    target_precompile_headers(${target} PRIVATE ${headers})
    return()
  endif()
  set(donor veltrin_precompiled_${kind})
  if(NOT TARGET ${donor})
    # A donor of one empty file: its flags are those of every library (-fPIC) or every test
    # executable (position-independent executable code, GCC's default here).
    set(empty ${CMAKE_BINARY_DIR}/precompiled/${kind}.cpp)
    if(NOT EXISTS ${empty})
      file(WRITE ${empty} "")
    endif()
    add_library(${donor} OBJECT ${empty})
    if(kind STREQUAL "test")
      set_target_properties(${donor} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(${donor} PRIVATE -fPIE)
      # GoogleTest's own definitions (GTEST_HAS_PTHREAD) are part of what the header was made with.
      target_link_libraries(${donor} PRIVATE GTest::gtest)
      target_precompile_headers(${donor} PRIVATE ${VELTRIN_PCH_STANDARD} ${VELTRIN_PCH_GTEST})
    else()
      target_precompile_headers(${donor} PRIVATE ${VELTRIN_PCH_STANDARD})
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${donor})
endfunction()

# veltrin_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [PRECOMPILE <sets>])
# One static library per subsystem; headers are included as "<folder>/<File>.h" from src/.
# PRECOMPILE names header sets (STANDARD, OPENCV, QT) for a precompiled header of its own;
# without it the library reuses the one every library shares.
function(veltrin_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS;PRECOMPILE" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  if(ARG_PRECOMPILE)
    veltrin_precompiled_headers(${name} own ${ARG_PRECOMPILE})
  else()
    veltrin_precompiled_headers(${name} library)
  endif()
endfunction()

# VELTRIN_TEST_SUITES: a list of suites as ctest names them ("Suite" or "Prefix/Suite"). When
# set, a test executable is made only of the files that define tests of those suites and the
# files without tests (a main, shared helpers), and one left without such a file is not built
# by veltrin_tests nor registered with ctest. A second build for one sanitizer (ThreadSanitizer)
# thus compiles only what its suites run.
set(VELTRIN_TEST_SUITES "" CACHE STRING "Build the tests of only these suites (all when empty)")
add_custom_target(veltrin_tests)

# veltrin_test(<name> SOURCES ... LIBS ... [PRECOMPILE <sets>])
# One GoogleTest executable per library; each case is registered with ctest as Suite.Case.
# PRECOMPILE as for veltrin_library; without it the test reuses the header every test shares.
function(veltrin_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PRECOMPILE" ${ARGN})
  set(selected TRUE)
  if(VELTRIN_TEST_SUITES)
    set(suites)
    foreach(suite IN LISTS VELTRIN_TEST_SUITES)
      string(REGEX REPLACE "^.*/" "" suite "${suite}")
      list(APPEND suites ${suite})
    endforeach()
    list(JOIN suites "|" suites)
    set(kept)
    set(selected FALSE)
    foreach(source IN LISTS ARG_SOURCES)
      file(STRINGS ${source} tests REGEX "^[ \t]*(TYPED_)?TEST(_F|_P)?\\(")
      if(NOT tests)
        list(APPEND kept ${source})
      elseif(tests MATCHES "TEST(_F|_P)?\\([ \t]*(${suites})[ \t]*,")
        list(APPEND kept ${source})
        set(selected TRUE)
      endif()
    endforeach()
    if(selected)
      set(ARG_SOURCES ${kept})
    endif()
  endif()
  if(selected)
    add_executable(${name} ${ARG_SOURCES})
    add_dependencies(veltrin_tests ${name})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  endif()
  if(ARG_PRECOMPILE)
    veltrin_precompiled_headers(${name} own ${ARG_PRECOMPILE})
  else()
    veltrin_precompiled_headers(${name} test)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  # Every test runs in a process of its own: a position-independent test executable would
  # apply its relative relocations (1.8 million in a sanitized one) at every start.
  target_link_options(${name} PRIVATE -no-pie)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VELTRIN_TEST_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures"
    VELTRIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(selected)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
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
