# Helpers shared by the package CMakeLists files.
#
#   tolvex_library(NAME [DEPS pkg...] [LIBS target...])
#     builds every *.cpp of the current folder into the static library
#     tolvex_<NAME>, linked to tolvex_<dep> for each DEPS entry.
#   tolvex_test(NAME [DEPS pkg...] [LIBS target...])
#     builds every *.cpp of the current folder into the test binary
#     test_<NAME> (GoogleTest + main) and registers its tests with CTest.

set_property(GLOBAL PROPERTY TOLVEX_ALL_LIBS "")

function(tolvex_library name)
  cmake_parse_arguments(A "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(tolvex_${name} STATIC ${_srcs})
  target_include_directories(tolvex_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  foreach(d ${A_DEPS})
    target_link_libraries(tolvex_${name} PUBLIC tolvex_${d})
  endforeach()
  target_link_libraries(tolvex_${name} PUBLIC ${A_LIBS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY TOLVEX_ALL_LIBS tolvex_${name})
endfunction()

function(tolvex_test name)
  cmake_parse_arguments(A "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${_srcs})
  foreach(d ${A_DEPS})
    target_link_libraries(test_${name} PRIVATE tolvex_${d})
  endforeach()
  target_link_libraries(test_${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main)
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(test_${name} PRIVATE
    TOLVEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TOLVEX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
