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

# helix_add_test(NAME name SOURCES ... [LIBS ...] [LABELS ...] [TSAN] [USB_MOCK] [SERIAL]
#                [RESOURCE_LOCK lock] [ENVIRONMENT VAR=value ...])
# A GoogleTest binary whose cases CTest runs one by one.
#   TSAN      the cases also run in the ThreadSanitizer build (./scripts/test.sh --tsan)
#   USB_MOCK  links umockdev's preload library so libusb sees the faked devices of a testbed
#   SERIAL    the binary's cases never run at the same time as each other
function(helix_add_test)
  cmake_parse_arguments(T "TSAN;USB_MOCK;SERIAL" "NAME;RESOURCE_LOCK" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(T_USB_MOCK)
    target_link_libraries(${T_NAME} PRIVATE PkgConfig::UMOCKDEV
      "-Wl,--push-state,--no-as-needed" umockdev-preload "-Wl,--pop-state")
  endif()
  set(labels ${T_LABELS})
  if(T_TSAN)
    list(APPEND labels tsan)
  endif()
  set(lock ${T_RESOURCE_LOCK})
  if(T_SERIAL AND NOT lock)
    set(lock ${T_NAME})
  endif()
  set(props SKIP_RETURN_CODE 77 TIMEOUT 300)
  if(labels)
    list(APPEND props LABELS "${labels}")
  endif()
  if(lock)
    list(APPEND props RESOURCE_LOCK ${lock})
  endif()
  if(T_ENVIRONMENT)
    # gtest_discover_tests flattens a list-valued property, so a second variable would be lost:
    # run the cases (and their discovery) through env instead.
    set_property(TARGET ${T_NAME} PROPERTY CROSSCOMPILING_EMULATOR env ${T_ENVIRONMENT})
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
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
