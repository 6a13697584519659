include(GoogleTest)

# Adds every immediate subdirectory of DIR that has a CMakeLists.txt, in name order, so each
# component folder owns its own build file.
function(helix_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# helix_add_test(NAME name SOURCES ... [LIBS ...] [case options]
#                [CASES SOURCES ... [case options]]...)
# One GoogleTest binary per test folder. CTest runs its cases in chunks of up to
# HELIX_TEST_CASES_PER_PROCESS consecutive cases of one suite per process (cmake/HelixTestChunks.cmake),
# listed when the binary is linked, so the options below hold for whole chunks. The options before the first
# CASES hold for the cases of the first SOURCES; each CASES group lists further sources of the same
# binary whose cases need other options. Case options:
#   TSAN            the cases also run in the ThreadSanitizer build (./scripts/test.sh --tsan)
#   USB_MOCK        links umockdev's preload library so libusb sees the faked devices of a testbed (the
#                   whole binary links it; without a testbed it passes every call through)
#   SERIAL          the cases never run at the same time as each other (nor as the binary's other
#                   SERIAL cases)
#   RESOURCE_LOCK   a lock shared with every other test that names it
#   MULTICAST_SHARED  the cases run brokers, whose responders answer multicast discovery, but discover
#                   nothing themselves: they run alongside each other, never beside MULTICAST_ALONE cases
#   MULTICAST_ALONE the cases discover brokers over multicast (or hold responder slots and answer ports
#                   they need): each runs with no other MULTICAST_SHARED or MULTICAST_ALONE case
#   LABELS          CTest labels
#   CASES_PER_PROCESS n  chunks of at most n cases (the default is HELIX_TEST_CASES_PER_PROCESS): 1 for
#                   long cases that mostly wait, so that they wait side by side
#   ENVIRONMENT     VAR=value ... set for each case
# The cases of a group are those of the test suites its sources define (found by reading them at
# configure time); every other case of the binary belongs to the first group.
function(helix_add_test)
  set(group 0)
  set(group_args_0 "")
  foreach(arg IN LISTS ARGN)
    if(arg STREQUAL "CASES")
      math(EXPR group "${group} + 1")
      set(group_args_${group} "")
    else()
      list(APPEND group_args_${group} "${arg}")
    endif()
  endforeach()
  set(last_group ${group})

  set(all_sources "")
  set(usb_mock OFF)
  foreach(group RANGE ${last_group})
    if(group EQUAL 0)
      cmake_parse_arguments(G "TSAN;USB_MOCK;SERIAL;MULTICAST_SHARED;MULTICAST_ALONE" "NAME;RESOURCE_LOCK;CASES_PER_PROCESS" "SOURCES;LIBS;LABELS;ENVIRONMENT"
        ${group_args_0})
      set(T_NAME ${G_NAME})
      set(T_LIBS ${G_LIBS})
      if(NOT T_NAME)
        message(FATAL_ERROR "helix_add_test: NAME is missing")
      endif()
    else()
      cmake_parse_arguments(G "TSAN;USB_MOCK;SERIAL;MULTICAST_SHARED;MULTICAST_ALONE" "RESOURCE_LOCK;CASES_PER_PROCESS" "SOURCES;LABELS;ENVIRONMENT"
        ${group_args_${group}})
    endif()
    if(G_UNPARSED_ARGUMENTS)
      message(FATAL_ERROR "helix_add_test(${T_NAME}): unknown arguments ${G_UNPARSED_ARGUMENTS}")
    endif()
    list(APPEND all_sources ${G_SOURCES})
    if(G_USB_MOCK)
      set(usb_mock ON)
    endif()
    foreach(opt TSAN SERIAL MULTICAST_SHARED MULTICAST_ALONE RESOURCE_LOCK CASES_PER_PROCESS SOURCES LABELS ENVIRONMENT)
      set(g${group}_${opt} ${G_${opt}})
    endforeach()
    if(NOT g${group}_CASES_PER_PROCESS)
      set(g${group}_CASES_PER_PROCESS ${HELIX_TEST_CASES_PER_PROCESS})
    endif()
  endforeach()

  add_executable(${T_NAME} ${all_sources})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(usb_mock)
    target_link_libraries(${T_NAME} PRIVATE PkgConfig::UMOCKDEV
      "-Wl,--push-state,--no-as-needed" helix_usb_mock_node_lock umockdev-preload "-Wl,--pop-state")
  endif()

  # The suites of each CASES group, as gtest filter patterns; the first group takes the rest.
  set(other_groups_patterns "")
  set(seen_suites "")
  foreach(group RANGE ${last_group})
    if(group EQUAL 0)
      continue()
    endif()
    _helix_test_suites(suites ${g${group}_SOURCES})
    if(NOT suites)
      message(FATAL_ERROR "helix_add_test(${T_NAME}): no test suite found in ${g${group}_SOURCES}")
    endif()
    set(patterns "")
    foreach(suite IN LISTS suites)
      if(suite IN_LIST seen_suites)
        message(FATAL_ERROR "helix_add_test(${T_NAME}): suite ${suite} is in two CASES groups")
      endif()
      list(APPEND seen_suites ${suite})
      # Plain, typed and parameterised (with and without an instantiation prefix) case names.
      list(APPEND patterns "${suite}.*" "${suite}/*" "*/${suite}.*" "*/${suite}/*")
    endforeach()
    list(JOIN patterns ":" g${group}_FILTER)
    list(APPEND other_groups_patterns ${patterns})
  endforeach()
  if(other_groups_patterns)
    list(JOIN other_groups_patterns ":" rest)
    set(g0_FILTER "-${rest}")
  endif()

  foreach(group RANGE ${last_group})
    set(labels ${g${group}_LABELS})
    if(g${group}_TSAN)
      list(APPEND labels tsan)
    endif()
    set(lock ${g${group}_RESOURCE_LOCK})
    if(g${group}_SERIAL AND NOT lock)
      set(lock ${T_NAME})
    endif()
    # Written as bracket arguments into the file CTest reads, so list values keep their separators.
    set(args "")
    foreach(opt RESOURCE_LOCK RESOURCE_GROUPS FILTER LABELS ENVIRONMENT)
      set(value "")
      if(opt STREQUAL "RESOURCE_LOCK")
        set(value "${lock}")
      elseif(opt STREQUAL "RESOURCE_GROUPS")
        if(g${group}_MULTICAST_SHARED)
          set(value "multicast:1")
        elseif(g${group}_MULTICAST_ALONE)
          # A reader-writer lock through CTest's resource allocation: a shared case takes one of the
          # multicast slots, a case alone takes all of them.
          set(value "multicast:${HELIX_MULTICAST_SLOTS}")
          # CTest starts a shared case whenever a slot is free, so a case alone would wait until no
          # shared case is left, and the shared ones after it then wait for it at the end of the run:
          # the cases alone go first.
          string(APPEND args "\n  COST 1000")
        endif()
      elseif(opt STREQUAL "LABELS")
        set(value "${labels}")
      else()
        set(value "${g${group}_${opt}}")
      endif()
      if(NOT value STREQUAL "")
        string(APPEND args "\n  ${opt} [==[${value}]==]")
      endif()
    endforeach()
    set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_${group}_cases.txt")
    add_custom_command(TARGET ${T_NAME} POST_BUILD
      COMMAND ${CMAKE_COMMAND} "-DHELIX_LIST_CASES_OF=$<TARGET_FILE:${T_NAME}>" "-DLIST_FILE=${list_file}"
        "-DWORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR}" "-DFILTER=${g${group}_FILTER}"
        -P ${PROJECT_SOURCE_DIR}/cmake/HelixTestChunks.cmake
      VERBATIM)
    set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_${group}_cases.cmake")
    file(GENERATE OUTPUT "${include_file}" CONTENT
"include([==[${PROJECT_SOURCE_DIR}/cmake/HelixTestChunks.cmake]==])
helix_add_case_chunks(
  EXE [==[$<TARGET_FILE:${T_NAME}>]==]
  LIST_FILE [==[${list_file}]==]
  WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==]
  CASES_PER_PROCESS ${g${group}_CASES_PER_PROCESS}
  TIMEOUT 300${args})
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
  endforeach()
endfunction()

# The test suite names that SOURCES define with TEST, TEST_F, TEST_P, TYPED_TEST or TYPED_TEST_P. A
# change to one of them reconfigures, so a suite added later lands in the right group.
function(_helix_test_suites out)
  set(suites "")
  foreach(src IN LISTS ARGN)
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    file(READ ${path} text)
    string(REGEX MATCHALL "(^|[^A-Za-z0-9_])(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t\r\n]*\\([ \t\r\n]*[A-Za-z_][A-Za-z0-9_]*"
      hits "${text}")
    foreach(hit IN LISTS hits)
      string(REGEX REPLACE ".*\\([ \t\r\n]*" "" suite "${hit}")
      list(APPEND suites ${suite})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(${out} ${suites} PARENT_SCOPE)
endfunction()

# helix_add_fuzzer(NAME name SOURCES ... [LIBS ...] [CORPUS dir] [DICT file]): built only with
# -DHELIX_FUZZ=ON under clang. The seed corpus defaults to corpus/<name> and the dictionary to
# <name>.dict beside the target's CMakeLists.txt; scripts/fuzz.sh runs every target listed in
# <build>/fuzz-targets.txt with them.
function(helix_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS;DICT" "SOURCES;LIBS" ${ARGN})
  if(NOT HELIX_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  if(NOT F_CORPUS)
    set(F_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${F_NAME})
  endif()
  if(NOT F_DICT AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${F_NAME}.dict)
    set(F_DICT ${CMAKE_CURRENT_SOURCE_DIR}/${F_NAME}.dict)
  endif()
  if(NOT IS_DIRECTORY ${F_CORPUS})
    message(FATAL_ERROR "fuzz target ${F_NAME} has no seed corpus at ${F_CORPUS}")
  endif()
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${F_NAME}\t${F_CORPUS}\t${F_DICT}\n")
endfunction()

# helix_add_benchmark(NAME name SOURCES ... [LIBS ...]): built, never run by CTest.
function(helix_add_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# Precompiled headers: the third-party and standard headers that most sources include, parsed once per
# build instead of once per source file. There is one for libraries and one for test programs (the same
# headers plus GoogleTest and GoogleMock), each built by a target of its own and reused by every target
# of its kind, which therefore must share its compile options: the build's own, and position independent
# code for libraries, position independent executables for programs (GCC refuses a header precompiled
# with the other). Only with GCC: the optional clang fuzz build gives its fuzz targets other options,
# which clang refuses to mix with a header precompiled without them. The few other programs and test
# support libraries, targets with C sources and the Qt application keep their own compilation.
set(HELIX_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <functional> <map> <memory>
  <mutex> <optional> <string> <string_view> <thread> <unordered_map> <vector>
  <fmt/format.h> ${CMAKE_CURRENT_LIST_DIR}/pch/fmt_formatting_in_library.h <spdlog/spdlog.h> <rapidjson/document.h>
  <boost/optional.hpp> <boost/variant.hpp> <boost/fusion/include/adapt_struct.hpp>)
set(HELIX_TEST_PCH_HEADERS ${HELIX_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

function(_helix_directory_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    _helix_directory_targets(${subdirectory} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once at the end of the top-level CMakeLists.txt, when every target exists.
function(helix_use_precompiled_headers)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  set(library_source ${CMAKE_BINARY_DIR}/helix_pch.cpp)
  file(CONFIGURE OUTPUT ${library_source} CONTENT "// Builds the libraries' precompiled header.\n")
  add_library(helix_pch OBJECT ${library_source})
  target_link_libraries(helix_pch PRIVATE fmt::fmt spdlog::spdlog helix::rapidjson Boost::headers)
  target_precompile_headers(helix_pch PRIVATE ${HELIX_PCH_HEADERS})
  set(test_source ${CMAKE_BINARY_DIR}/helix_test_pch.cpp)
  file(CONFIGURE OUTPUT ${test_source}
    CONTENT "// Builds the test programs' precompiled header.\nint main() { return 0; }\n")
  add_executable(helix_test_pch ${test_source})
  set_target_properties(helix_test_pch PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  target_link_libraries(helix_test_pch PRIVATE fmt::fmt spdlog::spdlog helix::rapidjson Boost::headers
    GTest::gmock GTest::gtest)
  target_precompile_headers(helix_test_pch PRIVATE ${HELIX_TEST_PCH_HEADERS})

  _helix_directory_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$"
       OR target MATCHES "^helix(_test)?_pch$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(automoc ${target} AUTOMOC)
    get_target_property(links ${target} LINK_LIBRARIES)
    if(NOT sources OR automoc OR "${sources}" MATCHES "\\.c(;|$)" OR "${links}" MATCHES "Qt6::")
      continue()
    endif()
    if(type STREQUAL "EXECUTABLE" AND "${links}" MATCHES "GTest::")
      set(pch helix_test_pch)
    elseif(NOT type STREQUAL "EXECUTABLE" AND NOT "${links}" MATCHES "GTest::")
      set(pch helix_pch)
    else()
      continue()
    endif()
    target_precompile_headers(${target} REUSE_FROM ${pch})
    # GCC takes a precompiled header only where the macros match: a target that does not link spdlog
    # still gets the definitions that spdlog, fmt and Boost give their users, or the header would be read as text.
    target_compile_definitions(${target} PRIVATE
      $<TARGET_PROPERTY:spdlog::spdlog,INTERFACE_COMPILE_DEFINITIONS>
      $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>
      $<TARGET_PROPERTY:Boost::headers,INTERFACE_COMPILE_DEFINITIONS>)
  endforeach()
endfunction()
