# brimvale_library(<name> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...] [ASIO])
#   A library in libs/<dir>: public headers in include/, sources in src/ (all of
#   src/*.cpp when SOURCES is not given). ASIO adds Boost.Asio and the shared precompiled header.
function(brimvale_library name)
  cmake_parse_arguments(ARG "ASIO" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCES AND NOT "SOURCES" IN_LIST ARG_KEYWORDS_MISSING_VALUES)
    file(GLOB_RECURSE ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  endif()
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE brimvale_warnings ${ARG_PRIVATE_DEPS})
    if(ARG_ASIO)
      target_link_libraries(${name} PUBLIC brimvale_asio)
      brimvale_asio_pch(${name})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# The Boost headers every coroutine-based target includes, precompiled once (brimvale_pch, in
# BrimvaleDeps.cmake) and reused by each such target: building it costs about as much as
# twenty ordinary translation units.
function(brimvale_asio_pch target)
  target_precompile_headers(${target} REUSE_FROM brimvale_pch)
endfunction()

# brimvale_test(<name> [SOURCES ...] DEPS ... [ASIO])
#   One GoogleTest executable (all of tests/*.cpp when SOURCES is not given);
#   each test case becomes a CTest test.
function(brimvale_test name)
  if(NOT BRIMVALE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "ASIO" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_SOURCES AND NOT "SOURCES" IN_LIST ARG_KEYWORDS_MISSING_VALUES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  endif()
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # Test files are compiled in batches: each batch parses the test framework, Asio and the
  # codecs once instead of once per file.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} brimvale_testing_support GTest::gtest GTest::gmock GTest::gtest_main brimvale_warnings)
  if(ARG_ASIO)
    target_link_libraries(${name} PRIVATE brimvale_asio)
    brimvale_asio_pch(${name})
  endif()
  set(props TIMEOUT 120)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# brimvale_bench(<name> SOURCES ... DEPS ...)
function(brimvale_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark brimvale_warnings)
endfunction()
