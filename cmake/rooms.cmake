# Helpers every room uses, so that all rooms build and test the same way.
#
# tw_room(NAME [SOURCES a.cpp ...] [DEPS tw_x ...] [PUBLIC_DEPS ...])
#   Declares the static library tw_NAME. Without SOURCES it takes every *.cpp of the
#   folder except *_test.cpp. Rooms include each other's public header as
#   "room/room.h" (the include root is src/).
# tw_room_tests(NAME [DEPS ...])
#   Builds every *_test.cpp of the folder into NAME_tests and registers its tests with CTest.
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
  target_link_libraries(${name}_tests PRIVATE tw_${name} ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_tests PRIVATE
    TW_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TW_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
