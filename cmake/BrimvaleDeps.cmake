# Third-party libraries, all from Debian packages (scripts/setup.sh installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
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
set(brimvale_pch_headers
  <boost/asio.hpp>
  <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/experimental/channel.hpp>
  <boost/asio/experimental/concurrent_channel.hpp>)
target_precompile_headers(brimvale_pch PRIVATE ${brimvale_pch_headers})

# Test programs are compiled without optimisation: they spend their time waiting on their
# peers, and it halves their compile time. The libraries they test keep the build's flags.
# A header precompiled with other optimisation flags cannot be reused, so tests have their own.
add_library(brimvale_test_flags INTERFACE)
target_compile_options(brimvale_test_flags INTERFACE -O0)
add_library(brimvale_test_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/pch_anchor.cpp)
target_link_libraries(brimvale_test_pch PUBLIC brimvale_asio brimvale_test_flags PRIVATE brimvale_warnings)
target_precompile_headers(brimvale_test_pch PRIVATE ${brimvale_pch_headers})

# ccache knows the precompiled header by this checksum of what goes into it (its bytes hold the
# build folder's paths, so they differ between two clones of one commit).
string(TOUPPER "${CMAKE_BUILD_TYPE}" brimvale_build_type)
string(SHA256 brimvale_pch_sum
  "${CMAKE_CXX_COMPILER}|${CMAKE_CXX_COMPILER_VERSION}|${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES}|\
${CMAKE_BUILD_TYPE}|${CMAKE_CXX_FLAGS}|${CMAKE_CXX_FLAGS_${brimvale_build_type}}|${BRIMVALE_WERROR}|\
${Boost_VERSION}|${CMAKE_VERSION}")
foreach(f BrimvaleDeps.cmake BrimvaleWarnings.cmake)
  file(SHA256 ${CMAKE_CURRENT_LIST_DIR}/${f} h)
  string(SHA256 brimvale_pch_sum "${brimvale_pch_sum}|${h}")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/CMakeFiles/brimvale_pch.dir/cmake_pch.hxx.pch.sum "${brimvale_pch_sum}\n")
file(WRITE ${CMAKE_BINARY_DIR}/CMakeFiles/brimvale_test_pch.dir/cmake_pch.hxx.pch.sum "${brimvale_pch_sum}|-O0\n")
