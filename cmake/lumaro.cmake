# Shared build settings and the helpers that every folder uses.
include(GoogleTest)

add_library(lumaro_options INTERFACE)
target_compile_options(lumaro_options INTERFACE -Wall -Wextra -Wpedantic
  $<$<BOOL:${LUMARO_WERROR}>:-Werror>)
# g++ 12 at -O2/-O3 reports these through inlined std::expected and std::vector code where no
# fault exists; they stay warnings in optimised builds.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(lumaro_options INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:-Wno-error=maybe-uninitialized -Wno-error=array-bounds
                             -Wno-error=stringop-overflow -Wno-error=stringop-overread
                             -Wno-error=restrict>)
endif()
if(LUMARO_SANITIZE)
  target_compile_options(lumaro_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(lumaro_options INTERFACE -fsanitize=address,undefined)
endif()
if(LUMARO_FUZZ)
  # Coverage for libFuzzer in every library; the fuzz programs add the fuzzer's main.
  target_compile_options(lumaro_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  target_link_options(lumaro_options INTERFACE -fsanitize=address,undefined)
endif()

# lumaro_library(<name> [DEPS <public deps>...] [PRIVATE_DEPS <deps>...] [TEST_DEPS <deps>...])
# A static library from src/*.cpp with include/ as its public headers; tests/*_test.cpp
# become one GoogleTest program registered with CTest.
function(lumaro_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} lumaro_options PRIVATE ${ARG_PRIVATE_DEPS})
  lumaro_tests(${name}_tests DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests
               DEPS ${name} ${ARG_PRIVATE_DEPS} ${ARG_TEST_DEPS})
endfunction()

# lumaro_tests(<target> DIR <folder> [RESOURCE_LOCK <name>] DEPS <deps>...): one test program from
# <folder>/*_test.cpp; with RESOURCE_LOCK its tests never run beside others holding the same lock.
function(lumaro_tests target)
  cmake_parse_arguments(ARG "" "DIR;RESOURCE_LOCK" "DEPS" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${target} ${tests})
  target_include_directories(${target} PRIVATE ${ARG_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main lumaro_options)
  set(properties TIMEOUT 120)
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
