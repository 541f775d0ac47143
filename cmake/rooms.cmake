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
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/test_paths.cpp CONTENT
  "const char* tw_test_source_dir() { return \"${CMAKE_SOURCE_DIR}\"; }\nconst char* tw_test_binary_dir() { return \"${CMAKE_BINARY_DIR}\"; }\nconst char* tw_test_program() { return \"${CMAKE_BINARY_DIR}/tarnwheel\"; }\n")
add_library(tw_test_paths STATIC ${CMAKE_BINARY_DIR}/generated/test_paths.cpp)
target_compile_options(tw_test_paths INTERFACE "SHELL:-include ${CMAKE_SOURCE_DIR}/cmake/test_paths.h")

function(tw_room name)
  cmake_parse_arguments(R "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  if(NOT R_SOURCES)
    file(GLOB R_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER R_SOURCES EXCLUDE REGEX "_test\\.cpp$")
  endif()
  if(NOT R_SOURCES)
    # A room still being started has no sources yet; keep the configure step working.
    set(R_SOURCES ${CMAKE_CURRENT_BINARY_DIR}/empty_room.cpp)
    file(WRITE ${R_SOURCES} "")
  endif()
  add_library(tw_${name} STATIC ${R_SOURCES})
  target_include_directories(tw_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(tw_${name} PUBLIC ${R_PUBLIC_DEPS} PRIVATE ${R_DEPS})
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
    GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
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
