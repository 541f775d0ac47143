# Helpers every room uses, so that all rooms build and test the same way.
#
# tw_room(NAME [SOURCES a.cpp ...] [DEPS tw_x ...] [PUBLIC_DEPS ...])
#   Declares the static library tw_NAME. Without SOURCES it takes every *.cpp of the
#   folder except *_test.cpp. Rooms include each other's public header by its path below
#   src/ ("drivers/claude/claude.h").
# tw_add_room_folders(DIR)
#   Adds every sub-folder of DIR that has a CMakeLists.txt: a room, or a layer folder
#   (features/, drivers/, ...) that adds its own rooms the same way.
# tw_room_tests(NAME [SOURCES ...] [DEPS ...])
#   Builds every *_test.cpp of the folder into NAME_tests and registers its tests with CTest.
# tw_build_probe(TEST SOURCE DEFINE MESSAGE)
#   Registers two CTest tests over SOURCE (a *_build_probe.cpp, kept out of the room's library):
#   TEST compiles it with -DDEFINE and passes only when the compiler refuses it with MESSAGE;
#   TEST.Control compiles it without the define and must succeed, so the refusal is the
#   fault the probe plants and not a broken probe.
# Every room's target waits for tw_layering, which runs tools/layering.py: an include that
# runs up a layer or reaches a room the includer does not link fails the build there, as
# a link no file uses does (all rooms still share src/ as their include folder).
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/test_paths.cpp CONTENT
  "#include <filesystem>\n#include <string>\nconst char* tw_test_source_dir() { return \"${CMAKE_SOURCE_DIR}\"; }\nconst char* tw_test_binary_dir() { return \"${CMAKE_BINARY_DIR}\"; }\nconst char* tw_test_program() { return \"${CMAKE_BINARY_DIR}/tarnwheel\"; }\nstd::string tw_temp_template(const char* leaf) { return (std::filesystem::temp_directory_path() / leaf).string(); }\n")
add_library(tw_test_paths STATIC ${CMAKE_BINARY_DIR}/generated/test_paths.cpp)
target_compile_options(tw_test_paths INTERFACE "SHELL:-include ${CMAKE_SOURCE_DIR}/cmake/test_paths.h")
# Every test binary's main: the process's own HOME, temporary and XDG folders, and PATH.
add_library(tw_test_main STATIC ${CMAKE_SOURCE_DIR}/tests/support/sandbox_main.cpp
            ${CMAKE_SOURCE_DIR}/tests/support/capture_stderr.cpp)
target_include_directories(tw_test_main PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(tw_test_main PUBLIC GTest::gtest)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
file(GLOB_RECURSE tw_layering_inputs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.h ${CMAKE_SOURCE_DIR}/src/*.cpp
  ${CMAKE_SOURCE_DIR}/src/*CMakeLists.txt)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/layering.stamp
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/layering.py ${CMAKE_SOURCE_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/layering.stamp
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/layering.py ${tw_layering_inputs}
  COMMENT "Checking the rooms' includes against their links and layers")
add_custom_target(tw_layering DEPENDS ${CMAKE_BINARY_DIR}/layering.stamp)

function(tw_room name)
  cmake_parse_arguments(R "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  if(NOT R_SOURCES)
    file(GLOB R_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER R_SOURCES EXCLUDE REGEX "_(test|build_probe)\\.cpp$")
  endif()
  if(NOT R_SOURCES)
    # A room still being started has no sources yet; keep the configure step working.
    set(R_SOURCES ${CMAKE_CURRENT_BINARY_DIR}/empty_room.cpp)
    file(WRITE ${R_SOURCES} "")
  endif()
  add_library(tw_${name} STATIC ${R_SOURCES})
  target_include_directories(tw_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(tw_${name} PUBLIC ${R_PUBLIC_DEPS} PRIVATE ${R_DEPS})
  add_dependencies(tw_${name} tw_layering)
endfunction()

function(tw_room_tests name)
  cmake_parse_arguments(T "" "" "DEPS;SOURCES" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(NOT T_SOURCES)
    return()
  endif()
  add_executable(${name}_tests ${T_SOURCES})
  target_link_libraries(${name}_tests PRIVATE tw_${name} ${T_DEPS} tw_test_paths
    GTest::gtest GTest::gmock tw_test_main)
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

function(tw_build_probe test source define message)
  set(cmd ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -I${CMAKE_SOURCE_DIR}/src
      -I${CMAKE_BINARY_DIR}/generated ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  add_test(NAME ${test} COMMAND ${cmd} -D${define})
  set_tests_properties(${test} PROPERTIES PASS_REGULAR_EXPRESSION "${message}")
  add_test(NAME ${test}.Control COMMAND ${cmd})
endfunction()

# Layer folders hold rooms and no targets of their own; TW_ONLY_ROOMS names rooms, so a
# layer is always entered and only its rooms are filtered.
set(TW_LAYER_FOLDERS features tasks drivers agent_config base providers)
function(tw_add_room_folders dir)
  file(GLOB lists RELATIVE ${dir} CONFIGURE_DEPENDS ${dir}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(list_file IN LISTS lists)
    get_filename_component(sub ${list_file} DIRECTORY)
    if(TW_ONLY_ROOMS AND NOT sub IN_LIST TW_ONLY_ROOMS AND NOT sub IN_LIST TW_LAYER_FOLDERS)
      continue()
    endif()
    add_subdirectory(${dir}/${sub})
  endforeach()
endfunction()
