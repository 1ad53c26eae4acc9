# Build helpers shared by every module.
#
# A module is a folder of src/ (nested folders are modules of their own): its *.cpp files (without *_test.cpp) make the
# static library vor_<name>; its *_test.cpp files make <name>_tests, run by
# ctest with the label "unit" (the sanitizer run builds and runs only those).

include(GoogleTest)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/precompiled_headers.cmake)

set(VOR_WARNINGS -Wall -Wextra -Wpedantic)
if(VOR_WERROR)
  list(APPEND VOR_WARNINGS -Werror)
endif()

if(VOR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(VOR_FUZZ)
  # libstdc++ 12 hides <expected> behind a concepts level that clang 16
  # implements but does not announce.
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined -Wno-builtin-macro-redefined
                      -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

set_property(GLOBAL PROPERTY VOR_UNIT_TESTS "")

# vor_module(NAME [DEPS module...] [LIBS target...] [EXCLUDE regex...])
function(vor_module name)
  cmake_parse_arguments(M "" "" "DEPS;LIBS;EXCLUDE" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(pattern IN LISTS M_EXCLUDE)
    list(FILTER all EXCLUDE REGEX "${pattern}")
  endforeach()
  set(srcs ${all})
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  set(tests ${all})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")

  set(deps "")
  foreach(d IN LISTS M_DEPS)
    list(APPEND deps vor_${d})
  endforeach()

  add_library(vor_${name} STATIC ${srcs})
  target_include_directories(vor_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(vor_${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${VOR_WARNINGS}>)
  target_link_libraries(vor_${name} PUBLIC ${deps} ${M_LIBS} Threads::Threads)

  if(tests AND NOT VOR_FUZZ)
    add_executable(${name}_tests ${tests})
    target_compile_options(${name}_tests PRIVATE ${VOR_WARNINGS})
    target_compile_definitions(${name}_tests PRIVATE
      VOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VOR_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data")
    target_link_libraries(${name}_tests PRIVATE vor_${name} GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS unit)
    set_property(GLOBAL APPEND PROPERTY VOR_UNIT_TESTS ${name}_tests)
  endif()
endfunction()

# vor_fuzz_target(NAME SOURCE [DEPS module...])
function(vor_fuzz_target name source)
  cmake_parse_arguments(F "" "" "DEPS" ${ARGN})
  set(deps "")
  foreach(d IN LISTS F_DEPS)
    list(APPEND deps vor_${d})
  endforeach()
  add_executable(fuzz_${name} ${source})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${name} PRIVATE ${deps})
  set_property(GLOBAL APPEND PROPERTY VOR_FUZZ_TARGETS fuzz_${name})
endfunction()

# Aggregate targets, made once every module has been added.
function(vor_finish)
  vor_precompile_headers()
  get_property(units GLOBAL PROPERTY VOR_UNIT_TESTS)
  add_custom_target(unit_tests)
  if(units)
    add_dependencies(unit_tests ${units})
  endif()
  get_property(benches GLOBAL PROPERTY VOR_BENCHES)
  add_custom_target(run_benchmarks)
  foreach(b IN LISTS benches)
    add_custom_command(TARGET run_benchmarks POST_BUILD COMMAND $<TARGET_FILE:${b}> USES_TERMINAL)
    add_dependencies(run_benchmarks ${b})
  endforeach()
  # Benchmarks that are scripts rather than programs.
  get_property(scripts GLOBAL PROPERTY VOR_SCRIPT_BENCHES)
  if(scripts)
    add_dependencies(run_benchmarks ${scripts})
  endif()
  get_property(fuzzers GLOBAL PROPERTY VOR_FUZZ_TARGETS)
  add_custom_target(fuzz_targets)
  if(fuzzers)
    add_dependencies(fuzz_targets ${fuzzers})
  endif()
endfunction()

# vor_bench(NAME SOURCE... [DEPS module...]): a Google Benchmark program.
function(vor_bench name)
  cmake_parse_arguments(B "" "" "DEPS;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  set(deps "")
  foreach(d IN LISTS B_DEPS)
    list(APPEND deps vor_${d})
  endforeach()
  add_executable(bench_${name} ${B_UNPARSED_ARGUMENTS})
  target_compile_options(bench_${name} PRIVATE ${VOR_WARNINGS})
  target_link_libraries(bench_${name} PRIVATE ${deps} ${B_LIBS} benchmark::benchmark_main)
  set_property(GLOBAL APPEND PROPERTY VOR_BENCHES bench_${name})
endfunction()
