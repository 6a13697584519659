# Every third-party library the project uses, found once here. The Debian packages that provide
# them are listed in scripts/packages.txt.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
pkg_check_modules(CZMQ REQUIRED IMPORTED_TARGET libczmq)
pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)
pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(RapidJSON REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(GTest REQUIRED)
if(HELIX_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# RapidJSON ships only variables; give it a target and mark it a system header.
if(NOT TARGET helix::rapidjson)
  add_library(helix_rapidjson INTERFACE)
  target_include_directories(helix_rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIRS})
  add_library(helix::rapidjson ALIAS helix_rapidjson)
endif()
