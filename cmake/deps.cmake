# Every outside library comes from Debian's -dev packages (installed by scripts/setup).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(TOMLPP IMPORTED_TARGET tomlplusplus)
if(TW_WINDOW)
  pkg_check_modules(WEBKIT IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  if(NOT WEBKIT_FOUND)
    message(STATUS "GTK/WebKitGTK not found: building without the window")
    set(TW_WINDOW OFF CACHE BOOL "" FORCE)
  endif()
endif()

# Boost.Asio/Beast are header-only here; one definition keeps every room's io_context compatible.
# (Beast 1.81 converts its string_view to and from std::string_view by itself; the old
# BOOST_BEAST_USE_STD_STRING_VIEW switch does nothing there but print a deprecation note.)
add_library(tw_asio INTERFACE)
target_link_libraries(tw_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(tw_asio INTERFACE BOOST_ASIO_NO_DEPRECATED)
# g++ 12 reports every Asio coroutine's frame as freed by a mismatched operator delete: after
# it inlines Asio's frame allocator (awaitable_frame_base's operator new, which recycles
# frames through thread_info_base) it pairs that allocation with the wrong deallocation
# (GCC bug 109224, a false positive of -Wmismatched-new-delete). The warning lands on each
# coroutine's closing brace in our files, so the check is off for code built against Asio
# only, and only under g++.
target_compile_options(tw_asio INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
