# Writes the header that names the source revision being built; run on every build, it rewrites the header
# only when the revision changed, so nothing is recompiled otherwise.
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
  OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result ERROR_QUIET)
string(LENGTH "${revision}" length)
if(NOT result EQUAL 0 OR NOT length EQUAL 40 OR NOT revision MATCHES "^[0-9a-f]+$")
  set(revision "0000000000000000000000000000000000000000")
endif()
set(content "#pragma once\n// Written by the build.\n#define HELIXD_SOURCE_REVISION \"${revision}\"\n")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
