# Precompiled headers: most of a compile is spent reading the standard
# library, the JSON library and GoogleTest again. Two headers are compiled
# once per tree and every C++ target reuses one of them: the test header
# (with GoogleTest and GoogleMock) where the target already uses GoogleTest,
# the library header everywhere else, so that no test macro reaches the
# program's code.
#
# Off for the fuzz tree (clang refuses a header whose command-line macros
# differ from the user's), for the sanitizer tree (its instrumented code
# generation dominates: one test file measured 23.9 s either way) and when a
# compiler launcher is set: a compile cache keys on the files a compile
# reads, and a precompiled header differs in every tree, so each compile
# would miss.
if(VOR_FUZZ OR VOR_SANITIZE OR CMAKE_CXX_COMPILER_LAUNCHER)
  set(vor_pch_default OFF)
else()
  set(vor_pch_default ON)
endif()
find_package(nlohmann_json 3 REQUIRED)
option(VOR_PCH "Precompile the standard library, JSON and GoogleTest headers" ${vor_pch_default})

if(VOR_PCH)
  # Some packages' flags (GLib's) add -pthread, which predefines _REENTRANT;
  # a header is used only where the predefined macros agree, so every
  # compile gets it.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-pthread>)
  # GCC 12 reports its optimiser's warnings inside the standard library's
  # inlined code when that code comes from a precompiled header, where a
  # normal compile keeps them quiet as a system header's: false bounds and
  # overflow reports on plain string copies. They stay warnings here; the
  # normal build (every developer's) still fails on them.
  if(VOR_WERROR)
    foreach(warning array-bounds stringop-overflow stringop-overread restrict)
      add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-error=${warning}>)
    endforeach()
  endif()
endif()

set(VOR_PCH_LIBRARY_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <filesystem> <fstream> <functional> <map> <memory>
  <mutex> <optional> <span> <string> <string_view> <thread> <utility> <vector> <nlohmann/json.hpp>)
set(VOR_PCH_TEST_HEADERS ${VOR_PCH_LIBRARY_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# Whether TARGET's own compile sees GoogleTest's usage requirements: linked
# directly, or through the public links of what it links.
function(vor_pch_uses_gtest target out)
  set(result FALSE)
  set(seen "")
  get_target_property(queue ${target} LINK_LIBRARIES)
  if(NOT queue)
    set(queue "")
  endif()
  while(queue)
    list(POP_FRONT queue item)
    if(item MATCHES "^\\$<LINK_ONLY:" OR item IN_LIST seen OR NOT TARGET ${item})
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      set(item ${aliased})
    endif()
    if(item MATCHES "^GTest::")
      set(result TRUE)
      break()
    endif()
    get_target_property(links ${item} INTERFACE_LINK_LIBRARIES)
    if(links)
      list(APPEND queue ${links})
    endif()
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(vor_pch_collect_targets dir out)
  get_directory_property(targets DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
  get_directory_property(subdirs DIRECTORY ${dir} SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    vor_pch_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(vor_precompile_headers)
  if(NOT VOR_PCH)
    return()
  endif()
  # The owners: one empty source each, compiled with the flags every other
  # target of the tree has (-Wpedantic changes the predefined macros), and
  # the usage requirements of what the header holds: a header made without a
  # macro its user defines is refused.
  set(empty ${CMAKE_BINARY_DIR}/vor_pch_empty.cpp)
  file(CONFIGURE OUTPUT ${empty} CONTENT "")
  add_library(vor_pch_library OBJECT ${empty})
  target_compile_options(vor_pch_library PRIVATE ${VOR_WARNINGS})
  target_link_libraries(vor_pch_library PRIVATE nlohmann_json::nlohmann_json Threads::Threads)
  target_precompile_headers(vor_pch_library PRIVATE ${VOR_PCH_LIBRARY_HEADERS})
  add_library(vor_pch_test OBJECT ${empty})
  target_compile_options(vor_pch_test PRIVATE ${VOR_WARNINGS})
  target_link_libraries(vor_pch_test PRIVATE nlohmann_json::nlohmann_json GTest::gmock GTest::gtest Threads::Threads)
  target_precompile_headers(vor_pch_test PRIVATE ${VOR_PCH_TEST_HEADERS})

  vor_pch_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$"
       OR target MATCHES "^vor_pch_")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    if(NOT sources)
      continue()
    endif()
    vor_pch_uses_gtest(${target} uses_gtest)
    if(uses_gtest)
      target_precompile_headers(${target} REUSE_FROM vor_pch_test)
    else()
      target_precompile_headers(${target} REUSE_FROM vor_pch_library)
    endif()
    # A header the compiler can't use for this target (a flag that differs)
    # costs time, not the build.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-error=invalid-pch>)
  endforeach()
endfunction()
