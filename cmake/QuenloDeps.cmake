find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
if(QUENLO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
# Debian ships release builds only; they serve a debug build as well.
set(Boost_USE_DEBUG_RUNTIME OFF)
find_package(boost_url 1.81.0 EXACT REQUIRED CONFIG)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

# Boost.Asio without its deprecated pieces; one place for the flags.
add_library(quenlo_asio INTERFACE)
target_link_libraries(quenlo_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(quenlo_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)

# QuickJS-ng from the sources scripts/setup extracts into third_party/.
set(QJS_DIR ${PROJECT_SOURCE_DIR}/third_party/quickjs-ng)
if(NOT EXISTS ${QJS_DIR}/quickjs.c)
  message(FATAL_ERROR "QuickJS-ng sources missing: run scripts/setup")
endif()
file(READ ${PROJECT_SOURCE_DIR}/third_party/quickjs-ng.version QJS_PACKAGE_VERSION)
string(STRIP "${QJS_PACKAGE_VERSION}" QJS_PACKAGE_VERSION)
message(STATUS "QuickJS-ng package ${QJS_PACKAGE_VERSION}")
add_library(qjs STATIC ${QJS_DIR}/quickjs.c ${QJS_DIR}/libregexp.c ${QJS_DIR}/libunicode.c ${QJS_DIR}/dtoa.c)
target_include_directories(qjs SYSTEM PUBLIC ${QJS_DIR})
target_compile_definitions(qjs PRIVATE _GNU_SOURCE)
target_compile_options(qjs PRIVATE -w)
target_link_libraries(qjs PUBLIC m Threads::Threads)
target_compile_definitions(qjs PUBLIC QUENLO_QJS_PACKAGE_VERSION="${QJS_PACKAGE_VERSION}")

# SQLCipher, linked statically with its symbols kept out of our dynamic table:
# WebKitGTK loads the system's plain SQLite into the same process.
find_library(SQLCIPHER_STATIC libsqlcipher.a REQUIRED)
add_library(sqlcipher INTERFACE)
target_link_libraries(sqlcipher INTERFACE ${SQLCIPHER_STATIC} OpenSSL::Crypto Threads::Threads m dl z)
target_compile_definitions(sqlcipher INTERFACE SQLITE_HAS_CODEC)
target_link_options(sqlcipher INTERFACE -Wl,--exclude-libs,libsqlcipher.a)
