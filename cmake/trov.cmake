# Shared build rules: every target of ours gets the same warnings, include root and
# sanitizer flags; test, fuzz and benchmark targets are declared through the helpers below.

find_package(Threads REQUIRED)
find_package(Boost 1.81.0 REQUIRED CONFIG COMPONENTS json url stacktrace_backtrace)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)

add_library(trov_options INTERFACE)
target_include_directories(trov_options INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
target_compile_options(trov_options INTERFACE -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
target_compile_definitions(trov_options INTERFACE BOOST_STACKTRACE_USE_BACKTRACE BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(trov_options INTERFACE Threads::Threads)
if(TROV_SANITIZE)
  target_compile_options(trov_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(trov_options INTERFACE -fsanitize=address,undefined)
endif()
# The fuzz targets learn from the coverage of the code they reach, so every library they link is
# compiled with the fuzzer's coverage hooks; without a fuzzer linked in, the sanitizer runtime
# answers the hooks and the same objects serve the test binaries.
if(TROV_FUZZ)
  target_compile_options(trov_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                                                -fno-sanitize-recover=undefined)
  target_link_options(trov_options INTERFACE -fsanitize=address,undefined)
endif()

# trov_library(name SOURCES ... DEPS ...): one static library per module.
function(trov_library name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_link_libraries(${name} PUBLIC trov_options ${L_DEPS})
endfunction()

# The suites of the threaded modules, which the ThreadSanitizer build runs (label `tsan`, target
# tsan_all): the stack resolution, the HTTP server, the log writer, the event bus, the caches of
# sessions and of loaded values, the device store, the waits of the database pool, the peers' turns,
# the row turns.
set(TROV_TSAN_TESTS platform_stack_test platform_httpd_test logra_test kestlib_pubsub_test memcache_test
                    trov_access_tokens_test trov_devices_device_test trov_peer_turn_gate_test
                    rowkit_pool_test trov_peer_turn_test trov_row_turns_test)

# trov_test(name SOURCES ... DEPS ... [LABELS ...]): one GoogleTest binary, one CTest entry.
# Label `asan` marks the suites that read outside input; the CI build runs every suite under the
# sanitizers all the same.
function(trov_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE trov_options ${T_DEPS} GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND ${name})
  if(name IN_LIST TROV_TSAN_TESTS)
    list(APPEND T_LABELS tsan)
    set_property(GLOBAL APPEND PROPERTY TROV_TSAN_TARGETS ${name})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 600)
  if("asan" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY TROV_ASAN_TESTS ${name})
  endif()
endfunction()

# trov_folder_tests(prefix DEPS ... ASAN names...): every *_test.cpp of the calling folder as a
# test binary of its own, named prefix_<file>; the files named in ASAN get the label `asan`.
function(trov_folder_tests prefix)
  cmake_parse_arguments(F "" "" "DEPS;ASAN" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(test ${tests})
    get_filename_component(name ${test} NAME_WE)
    set(labels)
    if(name IN_LIST F_ASAN)
      set(labels asan)
    endif()
    trov_test(${prefix}_${name} SOURCES ${test} DEPS ${F_DEPS} LABELS ${labels})
  endforeach()
endfunction()

# trov_fuzz(name SOURCES ... DEPS ...): a libFuzzer target, built only with TROV_FUZZ on clang.
function(trov_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TROV_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE trov_options ${F_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY TROV_FUZZ_TARGETS ${name})
  # The seed inputs of x_fuzz.cpp live beside it in x_fuzz_seeds/; fuzz/seeds.txt names each
  # target's folder for the runs of scripts/test.
  list(GET F_SOURCES 0 first)
  get_filename_component(stem ${first} NAME_WE)
  set_property(GLOBAL APPEND PROPERTY TROV_FUZZ_SEEDS "${name} ${CMAKE_CURRENT_SOURCE_DIR}/${stem}_seeds")
endfunction()

# trov_bench(name SOURCES ... DEPS ...): a Google Benchmark binary (never run by the tests).
function(trov_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TROV_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE trov_options ${B_DEPS} benchmark::benchmark_main)
endfunction()

# trov_test_hooks(target): compiles `target` with TROV_TEST_HOOKS defined when the option is on,
# so that its sources (and tests that need a hook) know whether the build has the test hooks.
function(trov_test_hooks target)
  if(TROV_TEST_HOOKS)
    target_compile_definitions(${target} PRIVATE TROV_TEST_HOOKS)
  endif()
endfunction()

# trov_link_lower(target): links every module target below kestlib that the tree has, for the
# upper layers (kestlib, the service) that may use all of them.
function(trov_link_lower target)
  foreach(dep platform_stack platform_json platform_encoding platform_crypto platform_httpd platform_httpc platform_files platform_s3
              logra restle rowkit token memcache rankbag fileway)
    if(TARGET ${dep})
      target_link_libraries(${target} PUBLIC ${dep})
    endif()
  endforeach()
endfunction()

# The subsystems of the service in the order of their map: each may use those before it.
set(TROV_SUBSYSTEMS access networks devices distribution manufacturing orders)

# trov_subsystem(name DEPS ...): the library trov_<name> of every source of the calling folder
# (tests aside), linking the service's core and every subsystem before `name` in the map, so that
# the build refuses an arrow back up.
function(trov_subsystem name)
  cmake_parse_arguments(S "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "_fuzz\\.cpp$")
  trov_library(trov_${name} SOURCES ${sources} DEPS trov_core ${S_DEPS})
  foreach(lower ${TROV_SUBSYSTEMS})
    if(lower STREQUAL name)
      break()
    endif()
    if(TARGET trov_${lower})
      target_link_libraries(trov_${name} PUBLIC trov_${lower})
    endif()
  endforeach()
endfunction()

# Aggregate targets for the sanitizer and fuzz builds, which need only part of the tree.
function(trov_aggregate_targets)
  get_property(asan GLOBAL PROPERTY TROV_ASAN_TESTS)
  add_custom_target(asan_all)
  if(asan)
    add_dependencies(asan_all ${asan})
  endif()
  get_property(fuzz GLOBAL PROPERTY TROV_FUZZ_TARGETS)
  add_custom_target(fuzz_all)
  if(fuzz)
    add_dependencies(fuzz_all ${fuzz})
  endif()
  if(TROV_FUZZ)
    get_property(seeds GLOBAL PROPERTY TROV_FUZZ_SEEDS)
    list(JOIN seeds "\n" seeds)
    file(WRITE ${PROJECT_BINARY_DIR}/fuzz/seeds.txt "${seeds}\n")
  endif()
  get_property(tsan GLOBAL PROPERTY TROV_TSAN_TARGETS)
  add_custom_target(tsan_all)
  if(tsan)
    add_dependencies(tsan_all ${tsan})
  endif()
endfunction()

# trov_embed(target file symbol): compiles the bytes of `file` (beside the calling CMakeLists)
# into `target` as `trov::embedded::<symbol>` with its size `<symbol>_size`.
function(trov_embed target file symbol)
  set(in ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${in} -DOUT=${out} -DSYMBOL=${symbol} -P ${PROJECT_SOURCE_DIR}/cmake/embed_bytes.cmake
    DEPENDS ${in} ${PROJECT_SOURCE_DIR}/cmake/embed_bytes.cmake
    COMMENT "Embedding ${file}")
  target_sources(${target} PRIVATE ${out})
endfunction()
