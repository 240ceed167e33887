# Embeds the files of the service's pages into vesk_daq (see web_assets.hpp). The third-party
# ones come from wheels pinned with their hashes in packages.txt, fetched with pip once per build
# tree; embed.py turns every file assets.txt lists into a string literal.
set(web_assets_dir ${CMAKE_CURRENT_LIST_DIR})
set(web_assets_wheels ${CMAKE_BINARY_DIR}/web_assets/wheels)
set(web_assets_cpp ${CMAKE_BINARY_DIR}/web_assets/web_assets_data.cpp)

if(NOT Python3_EXECUTABLE AND Python_EXECUTABLE)
  set(Python3_EXECUTABLE ${Python_EXECUTABLE})
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

file(SHA256 ${web_assets_dir}/packages.txt packages_hash)
set(fetched_stamp ${web_assets_wheels}/fetched-${packages_hash})
if(NOT EXISTS ${fetched_stamp})
  message(STATUS "Fetching the packaged page files listed in daq/web_assets/packages.txt")
  execute_process(
    COMMAND ${Python3_EXECUTABLE} -m pip download --quiet --disable-pip-version-check --no-deps
            --only-binary=:all: --require-hashes -r ${web_assets_dir}/packages.txt
            -d ${web_assets_wheels}
    RESULT_VARIABLE fetch_result)
  if(NOT fetch_result EQUAL 0)
    message(FATAL_ERROR "could not fetch the packages of daq/web_assets/packages.txt with "
                        "${Python3_EXECUTABLE} -m pip (is pip installed there, is PyPI reachable?)")
  endif()
  file(TOUCH ${fetched_stamp})
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${web_assets_dir}/packages.txt)

file(GLOB web_assets_pages ${web_assets_dir}/api/* ${web_assets_dir}/debug/*)
add_custom_command(
  OUTPUT ${web_assets_cpp}
  COMMAND ${Python3_EXECUTABLE} ${web_assets_dir}/embed.py ${web_assets_dir}/assets.txt
          ${web_assets_wheels} ${web_assets_cpp}
  DEPENDS ${web_assets_dir}/embed.py ${web_assets_dir}/assets.txt ${fetched_stamp}
          ${web_assets_pages}
  COMMENT "Embedding the page files")
target_sources(vesk_daq PRIVATE ${web_assets_cpp})
