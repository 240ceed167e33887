# System libraries, all from the distribution's packages (see scripts/setup.sh).
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS url json)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBFTDI1 REQUIRED IMPORTED_TARGET libftdi1)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)

# yaml-cpp names its target differently across releases.
if(TARGET yaml-cpp::yaml-cpp)
  set(VESK_YAML_TARGET yaml-cpp::yaml-cpp)
else()
  set(VESK_YAML_TARGET yaml-cpp)
endif()
