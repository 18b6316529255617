# Helpers shared by the package CMakeLists files.
#
#   tolvex_library(NAME [DEPS pkg...] [LIBS target...])
#     builds every *.cpp of the current folder into the static library
#     tolvex_<NAME>, linked to tolvex_<dep> for each DEPS entry.
#   tolvex_test(NAME [DEPS pkg...] [LIBS target...])
#     builds every *.cpp of the current folder into the test binary
#     test_<NAME> (GoogleTest + main, and the shared helpers of tests/support)
#     and registers its tests with CTest.
#   tolvex_check_packages()
#     called once all packages and tests are added: fails on a DEPS entry that
#     names no package or closes a cycle, and registers the `package_includes`
#     test, which checks every #include of a package header against DEPS.
#
# DEPS is the whole truth about what a package uses. A package's headers are
# not reachable through one shared include path: each library publishes a
# view of its own folder only (build/include/<NAME>/<path under src>, a link
# to the folder), so a target sees the headers of the packages it declares,
# directly or through their DEPS, and no others. An undeclared use fails to
# compile; `package_includes` also catches one in a header that no source of
# its own package includes.

set_property(GLOBAL PROPERTY TOLVEX_ALL_LIBS "")
set_property(GLOBAL PROPERTY TOLVEX_ALL_TESTS "")

# The view of the current folder for target tolvex_<name>.
function(_tolvex_header_view name out)
  file(RELATIVE_PATH _rel "${CMAKE_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
  set(_view "${CMAKE_BINARY_DIR}/include/${name}")
  set(_link "${_view}/${_rel}")
  get_filename_component(_parent "${_link}" DIRECTORY)
  file(MAKE_DIRECTORY "${_parent}")
  if(IS_SYMLINK "${_link}")
    file(READ_SYMLINK "${_link}" _target)
    if(NOT _target STREQUAL CMAKE_CURRENT_SOURCE_DIR)
      file(REMOVE "${_link}")
    endif()
  endif()
  if(NOT EXISTS "${_link}")
    file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}" "${_link}" SYMBOLIC)
  endif()
  set(${out} "${_view}" PARENT_SCOPE)
endfunction()

function(tolvex_library name)
  cmake_parse_arguments(A "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(tolvex_${name} STATIC ${_srcs})
  _tolvex_header_view(${name} _view)
  target_include_directories(tolvex_${name} PUBLIC "${_view}")
  foreach(d ${A_DEPS})
    target_link_libraries(tolvex_${name} PUBLIC tolvex_${d})
  endforeach()
  target_link_libraries(tolvex_${name} PUBLIC ${A_LIBS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY TOLVEX_ALL_LIBS tolvex_${name})
  set_property(GLOBAL PROPERTY TOLVEX_DEPS_${name} "${A_DEPS}")
  set_property(GLOBAL PROPERTY TOLVEX_DIR_${name} "${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()

function(tolvex_test name)
  cmake_parse_arguments(A "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${_srcs})
  foreach(d ${A_DEPS})
    target_link_libraries(test_${name} PRIVATE tolvex_${d})
  endforeach()
  target_link_libraries(test_${name} PRIVATE ${A_LIBS} tolvex_test_support tolvex_test_env_guard tolvex_test_main
                        GTest::gmock)
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(SANITIZE MATCHES "address")
    target_sources(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/lsan_suppressions.cpp)
  endif()
  target_compile_definitions(test_${name} PRIVATE
    TOLVEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TOLVEX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(TOLVEX_TEST_PCH)
    # One precompiled header for every test binary, built with the first.
    get_property(_pch_owner GLOBAL PROPERTY TOLVEX_TEST_PCH_OWNER)
    if(NOT _pch_owner)
      target_precompile_headers(test_${name} PRIVATE
        <gtest/gtest.h> <nlohmann/json.hpp>
        <atomic> <chrono> <condition_variable> <filesystem> <fstream> <functional>
        <map> <memory> <mutex> <sstream> <string> <thread> <vector>)
      set_property(GLOBAL PROPERTY TOLVEX_TEST_PCH_OWNER test_${name})
    else()
      target_precompile_headers(test_${name} REUSE_FROM ${_pch_owner})
    endif()
    if(CCACHE_PROGRAM)
      # ccache caches compiles that use a precompiled header only when told
      # to accept its macro and time-stamp caveats.
      set_target_properties(test_${name} PROPERTIES CXX_COMPILER_LAUNCHER
        "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros;${CCACHE_PROGRAM}")
    endif()
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60)
  # The program and the folder its tests run in (the one CTest gives them),
  # for test_programs.txt.
  set_property(GLOBAL APPEND PROPERTY TOLVEX_TEST_PROGRAMS "$<TARGET_FILE:test_${name}>\t${CMAKE_CURRENT_BINARY_DIR}")
  set_property(GLOBAL APPEND PROPERTY TOLVEX_ALL_TESTS ${name})
  set_property(GLOBAL PROPERTY TOLVEX_TEST_DEPS_${name} "${A_DEPS}")
  set_property(GLOBAL PROPERTY TOLVEX_TEST_DIR_${name} "${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()

# Appends to ${out} the packages reachable from <name> through DEPS; fails on
# a cycle (<path> is the chain that led here).
function(_tolvex_closure name path out)
  get_property(_known GLOBAL PROPERTY TOLVEX_CLOSURE_${name} SET)
  if(_known)
    get_property(_c GLOBAL PROPERTY TOLVEX_CLOSURE_${name})
    set(${out} "${_c}" PARENT_SCOPE)
    return()
  endif()
  get_property(_deps GLOBAL PROPERTY TOLVEX_DEPS_${name})
  set(_c "")
  foreach(d ${_deps})
    get_property(_exists GLOBAL PROPERTY TOLVEX_DIR_${d} SET)
    if(NOT _exists)
      message(FATAL_ERROR "package ${name}: DEPS names ${d}, which is no package")
    endif()
    if(d IN_LIST path OR d STREQUAL name)
      set(_chain ${path} ${name} ${d})
      list(FIND _chain ${d} _from)
      list(SUBLIST _chain ${_from} -1 _chain)
      string(REPLACE ";" " -> " _chain "${_chain}")
      message(FATAL_ERROR "package dependency cycle: ${_chain}")
    endif()
    _tolvex_closure(${d} "${path};${name}" _sub)
    list(APPEND _c ${d} ${_sub})
  endforeach()
  list(REMOVE_DUPLICATES _c)
  set_property(GLOBAL PROPERTY TOLVEX_CLOSURE_${name} "${_c}")
  set(${out} "${_c}" PARENT_SCOPE)
endfunction()

function(tolvex_check_packages)
  get_property(_libs GLOBAL PROPERTY TOLVEX_ALL_LIBS)
  get_property(_tests GLOBAL PROPERTY TOLVEX_ALL_TESTS)
  # One line per library and per test: kind;name;folder;allowed packages.
  set(_graph "")
  set(_pkgs "")
  foreach(l ${_libs})
    string(REGEX REPLACE "^tolvex_" "" n ${l})
    get_property(_dir GLOBAL PROPERTY TOLVEX_DIR_${n})
    file(RELATIVE_PATH _rel "${CMAKE_SOURCE_DIR}/src" "${_dir}")
    list(APPEND _pkgs "${n}=${_rel}")
  endforeach()
  foreach(l ${_libs})
    string(REGEX REPLACE "^tolvex_" "" n ${l})
    _tolvex_closure(${n} "" _c)
    get_property(_dir GLOBAL PROPERTY TOLVEX_DIR_${n})
    string(REPLACE ";" "," _c "${n};${_c}")
    string(APPEND _graph "lib|${n}|${_dir}|${_c}\n")
  endforeach()
  foreach(t ${_tests})
    get_property(_deps GLOBAL PROPERTY TOLVEX_TEST_DEPS_${t})
    get_property(_dir GLOBAL PROPERTY TOLVEX_TEST_DIR_${t})
    set(_c "")
    foreach(d ${_deps})
      get_property(_exists GLOBAL PROPERTY TOLVEX_DIR_${d} SET)
      if(NOT _exists)
        message(FATAL_ERROR "test ${t}: DEPS names ${d}, which is no package")
      endif()
      _tolvex_closure(${d} "" _sub)
      list(APPEND _c ${d} ${_sub})
    endforeach()
    list(REMOVE_DUPLICATES _c)
    string(REPLACE ";" "," _c "${_c}")
    string(APPEND _graph "test|${t}|${_dir}|${_c}\n")
  endforeach()
  string(REPLACE ";" "," _pkgs "${_pkgs}")
  file(WRITE "${CMAKE_BINARY_DIR}/package_graph.txt" "pkgs|${_pkgs}\n${_graph}")
  if(TOLVEX_TESTS)
    # Every GoogleTest program, one a line: its path, a tab, the folder its
    # tests run in (scripts/test-whole runs each whole there).
    get_property(_programs GLOBAL PROPERTY TOLVEX_TEST_PROGRAMS)
    list(JOIN _programs "\n" _programs)
    file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/test_programs.txt" CONTENT "${_programs}\n")
    add_test(NAME package_includes
             COMMAND ${CMAKE_COMMAND} -DGRAPH=${CMAKE_BINARY_DIR}/package_graph.txt
                     -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
                     -P ${CMAKE_SOURCE_DIR}/cmake/check_includes.cmake)
  endif()
endfunction()
