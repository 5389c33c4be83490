# Helpers every folder uses, so that warnings, include roots and test labels are set in one place.

set(VELMORA_WARNINGS -Wall -Wextra)
# g++ 12 at -O3 (Release) warns falsely about std::string's operator+ with a leading literal
# (-Wrestrict inside char_traits::copy, a known GCC 12 false positive in C++20 mode) and about
# the strings of a table of aggregates that an exception would leave half built
# (-Wmaybe-uninitialized in ~basic_string); the -O2 builds keep both warnings.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VELMORA_WARNINGS $<$<CONFIG:Release>:-Wno-restrict> $<$<CONFIG:Release>:-Wno-maybe-uninitialized>)
endif()

# velmora_library(<name> SOURCES ... [DEPS ...]): the library of one edge/ folder, named velmora_<name>.
# Code includes headers by their path under edge/, e.g. #include "core/errors.h".
function(velmora_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(velmora_${name} STATIC ${ARG_SOURCES})
  target_include_directories(velmora_${name} PUBLIC ${PROJECT_SOURCE_DIR}/edge ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(velmora_${name} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(velmora_${name} PUBLIC ${ARG_DEPS})
endfunction()

# velmora_test(<folder> <name> SOURCES ... [DEPS ...]): one GoogleTest executable, registered with
# ctest under the label of its edge/ folder. Tests find shared test data through VELMORA_SOURCE_DIR.
# Its main (tests/support/gtest_main.cpp) ends a run that skipped a case with exit code 77,
# which ctest shows as skipped; a failing run keeps its failure.
function(velmora_test folder name)
  if(NOT TARGET velmora_gtest_main)
    add_library(velmora_gtest_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/gtest_main.cpp)
    target_compile_options(velmora_gtest_main PRIVATE ${VELMORA_WARNINGS})
    target_link_libraries(velmora_gtest_main PUBLIC GTest::gtest)
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock velmora_gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS ${folder} TIMEOUT ${ARG_TIMEOUT}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR} SKIP_RETURN_CODE 77)
endfunction()

# velmora_changelog_date(<out> <YYYY-MM-DD>): the date as a Debian changelog writes it
# ("Mon, 21 Dec 2026 00:00:00 +0000").
function(velmora_changelog_date out date)
  if(NOT date MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    message(FATAL_ERROR "build_date '${date}' of the version record is not YYYY-MM-DD")
  endif()
  math(EXPR y "${CMAKE_MATCH_1}")
  math(EXPR m "${CMAKE_MATCH_2}")
  math(EXPR d "${CMAKE_MATCH_3}")
  # Sakamoto's day of the week, 0 = Sunday.
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR i "${m} - 1")
  list(GET offsets ${i} offset)
  set(yy ${y})
  if(m LESS 3)
    math(EXPR yy "${y} - 1")
  endif()
  math(EXPR dow "(${yy} + ${yy} / 4 - ${yy} / 100 + ${yy} / 400 + ${offset} + ${d}) % 7")
  set(days Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET days ${dow} day)
  list(GET months ${i} month)
  set(${out} "${day}, ${CMAKE_MATCH_3} ${month} ${CMAKE_MATCH_1} 00:00:00 +0000" PARENT_SCOPE)
endfunction()
