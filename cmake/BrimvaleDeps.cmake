# Third-party libraries, all from Debian packages (scripts/setup.sh installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
if(BRIMVALE_BUILD_TESTS)
  find_package(GTest REQUIRED)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(BRIMVALE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Boost.Asio is header-only and heavy.
add_library(brimvale_asio INTERFACE)
target_link_libraries(brimvale_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(brimvale_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)

# The one precompiled header of the build, reused by every target that uses Asio. Reusing it
# needs the same compile options and definitions in every consumer: they all come from
# brimvale_asio and brimvale_warnings, and targets add only include folders and libraries.
add_library(brimvale_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/pch_anchor.cpp)
target_link_libraries(brimvale_pch PUBLIC brimvale_asio PRIVATE brimvale_warnings)
target_precompile_headers(brimvale_pch PRIVATE
  <boost/asio.hpp>
  <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/experimental/channel.hpp>
  <boost/asio/experimental/concurrent_channel.hpp>)
