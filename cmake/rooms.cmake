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
# tw_build_probe(TEST SOURCE DEFINE MESSAGE [ROOM tw_x])
#   Registers two CTest tests over SOURCE (a *_build_probe.cpp, kept out of the room's library):
#   TEST compiles it with -DDEFINE and passes only when the compiler refuses it with MESSAGE;
#   TEST.Control compiles it without the define and must succeed, so the refusal is the
#   fault the probe plants and not a broken probe. With ROOM it compiles through that room's
#   own include folders, as the room's sources are; without, through src/.
# A room's sources find only the rooms it links: its include folder is a tree of its own,
# build/include/tw_NAME/, of links to its folder and to those of the rooms it sees (its DEPS
# and PUBLIC_DEPS, with what those hand on PUBLIC, as CMake's usage requirements do). An
# include of any other room is not found. A room's tests see the room's tree and what the
# tests link; targets that are not rooms (the program, benchmarks, tools) see all of src/.
# Every room's target also waits for tw_layering, which runs tools/layering.py: an include
# that runs up a layer fails the build there, as a link no file uses does.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/test_paths.cpp CONTENT
  "#include <filesystem>\n#include <string>\nconst char* tw_test_source_dir() { return \"${CMAKE_SOURCE_DIR}\"; }\nconst char* tw_test_binary_dir() { return \"${CMAKE_BINARY_DIR}\"; }\nconst char* tw_test_program() { return \"${CMAKE_BINARY_DIR}/tarnwheel\"; }\nstd::string tw_temp_template(const char* leaf) { return (std::filesystem::temp_directory_path() / leaf).string(); }\n")
add_library(tw_test_paths STATIC ${CMAKE_BINARY_DIR}/generated/test_paths.cpp)
target_compile_options(tw_test_paths INTERFACE "SHELL:-include ${CMAKE_SOURCE_DIR}/cmake/test_paths.h")
# Every test binary's main: the process's own HOME, temporary and XDG folders, and PATH.
add_library(tw_test_main STATIC ${CMAKE_SOURCE_DIR}/tests/support/sandbox_main.cpp
            ${CMAKE_SOURCE_DIR}/tests/support/capture_stderr.cpp)
target_include_directories(tw_test_main PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(tw_test_main PUBLIC GTest::gtest)

# The include folder a room hands its users: the user's own tree when it has one, else src/.
set(TW_SRC_INCLUDE "$<IF:$<BOOL:$<TARGET_PROPERTY:TW_INCLUDE_TREE>>,$<TARGET_PROPERTY:TW_INCLUDE_TREE>,${CMAKE_SOURCE_DIR}/src>")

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
  target_include_directories(tw_${name} PUBLIC ${TW_SRC_INCLUDE} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(tw_${name} PUBLIC ${R_PUBLIC_DEPS} PRIVATE ${R_DEPS})
  add_dependencies(tw_${name} tw_layering)
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set_target_properties(tw_${name} PROPERTIES TW_ROOM_FOLDER ${folder}
                        TW_INCLUDE_TREE ${CMAKE_BINARY_DIR}/include/tw_${name})
  set_property(GLOBAL APPEND PROPERTY TW_TREE_TARGETS tw_${name})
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
  set_target_properties(${name}_tests PROPERTIES TW_TESTS_OF tw_${name}
                        TW_INCLUDE_TREE ${CMAKE_BINARY_DIR}/include/${name}_tests)
  set_property(GLOBAL APPEND PROPERTY TW_TREE_TARGETS ${name}_tests)
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

function(tw_build_probe test source define message)
  cmake_parse_arguments(P "" "ROOM" "" ${ARGN})
  if(P_ROOM)
    # The room's include folders as its own sources get them, its tree first.
    set(flags ${CMAKE_CURRENT_BINARY_DIR}/${test}.flags)
    file(GENERATE OUTPUT ${flags}
      CONTENT "-I$<JOIN:$<REMOVE_DUPLICATES:$<TARGET_PROPERTY:${P_ROOM},INCLUDE_DIRECTORIES>>,\n-I>\n")
    set(cmd ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only @${flags} ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  else()
    set(cmd ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -I${CMAKE_SOURCE_DIR}/src
        -I${CMAKE_BINARY_DIR}/generated ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  endif()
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

# The targets a link list hands its user's compile: each linked target and, through it, what
# it links PUBLIC (a static library's PRIVATE links reach its users only at the link).
function(tw_link_closure out)
  set(seen "")
  set(todo ${ARGN})
  # Not while(todo): a list whose last item ends in -NOTFOUND reads as false.
  list(LENGTH todo left)
  while(left GREATER 0)
    list(POP_FRONT todo item)
    list(LENGTH todo left)
    if(item MATCHES "^(\\$<LINK_ONLY:|::@)" OR NOT TARGET "${item}")
      continue()
    endif()
    get_target_property(real ${item} ALIASED_TARGET)
    if(real)
      set(item ${real})
    endif()
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(imported ${item} IMPORTED)
    get_target_property(next ${item} INTERFACE_LINK_LIBRARIES)
    if(NOT imported AND next)
      list(APPEND todo ${next})
      list(LENGTH todo left)
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The folders below src/ a room's or a room's tests' compile sees.
function(tw_tree_folders target out)
  get_target_property(links ${target} LINK_LIBRARIES)
  get_target_property(room ${target} TW_TESTS_OF)
  if(room)
    get_target_property(room ${room} ALIASED_TARGET)
    if(NOT room)
      get_target_property(room ${target} TW_TESTS_OF)
    endif()
    # A room's tests see what the room itself sees.
    get_target_property(room_links ${room} LINK_LIBRARIES)
    list(APPEND links ${room} ${room_links})
  else()
    list(APPEND links ${target})
  endif()
  tw_link_closure(seen ${links})
  set(folders "")
  foreach(t IN LISTS seen)
    get_target_property(folder ${t} TW_ROOM_FOLDER)
    if(folder)
      list(APPEND folders ${folder})
    endif()
  endforeach()
  list(SORT folders)
  set(${out} ${folders} PARENT_SCOPE)
endfunction()

# Lays out each tree once every room has declared all its links (some add them after
# tw_room). A tree whose folders did not change is left as it is.
function(tw_make_include_trees)
  get_property(targets GLOBAL PROPERTY TW_TREE_TARGETS)
  foreach(target IN LISTS targets)
    tw_tree_folders(${target} folders)
    get_target_property(tree ${target} TW_INCLUDE_TREE)
    set(listing ${tree}.folders)
    string(JOIN "\n" wanted ${folders})
    if(EXISTS ${listing} AND IS_DIRECTORY ${tree})
      file(READ ${listing} had)
      if(had STREQUAL wanted)
        continue()
      endif()
    endif()
    file(REMOVE_RECURSE ${tree})
    foreach(folder IN LISTS folders)
      get_filename_component(parent ${tree}/${folder} DIRECTORY)
      file(MAKE_DIRECTORY ${parent})
      file(RELATIVE_PATH to ${parent} ${CMAKE_SOURCE_DIR}/src/${folder})
      file(CREATE_LINK ${to} ${tree}/${folder} SYMBOLIC)
    endforeach()
    file(WRITE ${listing} "${wanted}")
  endforeach()
endfunction()
cmake_language(DEFER CALL tw_make_include_trees)
