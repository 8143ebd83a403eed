# Build conventions shared by every layer, test and benchmark.
include_guard(GLOBAL)

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

add_library(merrowick_options INTERFACE)
target_compile_options(merrowick_options INTERFACE -Wall -Wextra -Wno-unused-parameter
  # Source paths in __FILE__ (error raise sites, assertions) relative to the repository.
  "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")
if(MERROWICK_WERROR)
  target_compile_options(merrowick_options INTERFACE -Werror)
endif()
# g++ 12 at -O2/-O3 reports bounds, overlap and over-read warnings inside inlined std::string
# copies that cannot happen (GCC's own bug reports on char_traits; any `"text" + std::string&&`
# triggers the overlap report, and which sources show it changes with the unity batches and the
# inliner). The sanitizer builds, compiled as errors, keep these warnings.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13
   AND NOT MERROWICK_SANITIZE)
  target_compile_options(merrowick_options INTERFACE
    $<$<CONFIG:Release,RelWithDebInfo>:-Wno-array-bounds -Wno-stringop-overflow -Wno-restrict
                                       -Wno-stringop-overread>)
endif()
if(MERROWICK_SANITIZE)
  if(MERROWICK_SANITIZE MATCHES "thread")
    set(_mw_san -fsanitize=thread)
  else()
    set(_mw_san -fsanitize=${MERROWICK_SANITIZE} -fno-sanitize-recover=all)
  endif()
  target_compile_options(merrowick_options INTERFACE ${_mw_san} -fno-omit-frame-pointer)
  # Sanitized debug builds are optimized lightly: the instrumented tests (the copy scenarios
  # above all) run about twice as fast as at -O0, reports still name every frame and line, and
  # the compile takes no longer. At -O1 g++ 12 guesses at uninitialized values through inlined
  # library code (std::optional, std::variant); the sanitizers check real reads at run time.
  # Test code (merrowick_test_code) is compiled at -O0, which halves its compile time; the
  # tests' time goes to the libraries they call.
  target_compile_options(merrowick_options INTERFACE
    $<$<CONFIG:Debug>:$<IF:$<BOOL:$<TARGET_PROPERTY:MERROWICK_TEST_CODE>>,-O0,-O1> -g1>)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(merrowick_options INTERFACE
      $<$<CONFIG:Debug>:-Wno-maybe-uninitialized>)
  endif()
  target_link_options(merrowick_options INTERFACE ${_mw_san})
  # Under AddressSanitizer a position-independent test program spends half of its start-up
  # (about 0.4 s of 0.8 s for the largest) applying its relocations, and a test pass starts
  # programs some two thousand times (the test programs, the tool and the peers they run).
  # These builds serve only the tests; the optimized build keeps the platform's default.
  if(NOT MERROWICK_SANITIZE MATCHES "thread")
    target_link_options(merrowick_options INTERFACE -no-pie)
  endif()
  target_compile_definitions(merrowick_options INTERFACE MERROWICK_SANITIZED=1)
endif()
target_include_directories(merrowick_options INTERFACE "${PROJECT_SOURCE_DIR}/src")

# Linking the test programs (tens of large sanitized executables) takes a good part of a clean
# build with the default linker; lld, else gold (part of binutils), links them in half the time.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld MERROWICK_LINKER_LLD)
if(MERROWICK_LINKER_LLD)
  target_link_options(merrowick_options INTERFACE -fuse-ld=lld)
else()
  check_linker_flag(CXX -fuse-ld=gold MERROWICK_LINKER_GOLD)
  if(MERROWICK_LINKER_GOLD)
    target_link_options(merrowick_options INTERFACE -fuse-ld=gold)
  endif()
endif()

# Standard headers that nearly every translation unit includes, precompiled once for all layers
# (merrowick_layer_pch) and once for all test programs (merrowick_test_pch, with GoogleTest):
# within each group the flags that a precompiled header depends on (build type, sanitizers,
# optimization level, definitions) are the same, so a header per target only repeated the work.
set(MERROWICK_PCH_HEADERS <string> <vector> <map> <memory> <functional> <mutex> <atomic>
    <cstdint> <cstring> <algorithm> <utility> <stdexcept>)

# _merrowick_pch_holder(<target> <headers>...)
# A target with one empty source whose only product is the precompiled header others reuse.
function(_merrowick_pch_holder target)
  set(_empty "${PROJECT_BINARY_DIR}/pch/${target}.cpp")
  file(CONFIGURE OUTPUT "${_empty}" CONTENT "")
  add_library(${target} OBJECT "${_empty}")
  target_link_libraries(${target} PRIVATE merrowick_options)
  target_precompile_headers(${target} PRIVATE ${ARGN})
  # clang stamps a precompiled header with its build time, which the compiler cache cannot
  # reuse; without the stamp it is known by its contents.
  target_compile_options(${target} PRIVATE
    "$<$<CXX_COMPILER_ID:Clang>:SHELL:-Xclang -fno-pch-timestamp>")
endfunction()
_merrowick_pch_holder(merrowick_layer_pch ${MERROWICK_PCH_HEADERS})

# A dependency on a layer that has no sources yet stands for that layer's own dependencies.
function(_merrowick_resolve out items)
  set(_result)
  foreach(_item IN LISTS items)
    if(_item MATCHES "^mw_")
      get_property(_resolved GLOBAL PROPERTY MERROWICK_RESOLVE_${_item})
      list(APPEND _result ${_resolved})
    else()
      list(APPEND _result ${_item})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _result)
  set(${out} ${_result} PARENT_SCOPE)
endfunction()

# Unity builds compile the sources of a target in batches of eight, so shared headers are parsed
# once per batch rather than once per file; this cuts a clean build to a fraction. Names local to
# a source file (anonymous namespaces, file-level using-directives) therefore share a batch with
# those of its neighbours and must not collide.
function(_merrowick_unity target)
  if(MERROWICK_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # A batch includes its sources like headers, so g++ would report a class that uses a type
    # of its own file's anonymous namespace as if that class were declared in a header (clang
    # has no such warning and would report the unknown option).
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# merrowick_layer(NAME <name> DIRS <folders under src> [DEPS <targets>])
# One static library per layer, named mw_<name>, made of the .cpp files directly inside the
# listed folders. A layer without sources yet is skipped, so the tree builds at every step.
function(merrowick_layer)
  cmake_parse_arguments(L "" "NAME" "DIRS;DEPS" ${ARGN})
  _merrowick_resolve(_deps "${L_DEPS}")
  set(_sources)
  foreach(_dir IN LISTS L_DIRS)
    file(GLOB _found CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/${_dir}/*.cpp")
    list(APPEND _sources ${_found})
  endforeach()
  if(NOT _sources)
    set_property(GLOBAL PROPERTY MERROWICK_RESOLVE_mw_${L_NAME} ${_deps})
    return()
  endif()
  add_library(mw_${L_NAME} STATIC ${_sources})
  target_link_libraries(mw_${L_NAME} PUBLIC merrowick_options ${_deps})
  target_precompile_headers(mw_${L_NAME} REUSE_FROM merrowick_layer_pch)
  _merrowick_unity(mw_${L_NAME})
  set_property(GLOBAL PROPERTY MERROWICK_RESOLVE_mw_${L_NAME} mw_${L_NAME})
endfunction()

# merrowick_tests(NAME <name> LIBS <targets> [PER_CASE] [CASE_SUITES <suites>] [DIRS <folders>])
# Every *_test.cpp of the calling folder (with DIRS, of the listed folders below it) goes into
# the program <name>_tests; every *_mt_test.cpp (concurrency tests) into <name>_mt_tests,
# labelled "concurrency" so that the ThreadSanitizer pass can build and run only those. The test
# suites of <name>_tests run in groups of consecutive suites, one CTest test each; with PER_CASE (programs whose cases are long), and
# always in <name>_mt_tests, each test case does; CASE_SUITES names suites whose cases need a
# process of their own (a child forked from a process that earlier cases left with threads or open
# allocations cannot be checked for leaks).
function(merrowick_tests)
  cmake_parse_arguments(T "PER_CASE" "NAME" "LIBS;CASE_SUITES;DIRS" ${ARGN})
  set(_folders "${CMAKE_CURRENT_SOURCE_DIR}")
  if(T_DIRS)
    list(TRANSFORM T_DIRS PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/" OUTPUT_VARIABLE _folders)
  endif()
  list(TRANSFORM _folders APPEND "/*_test.cpp" OUTPUT_VARIABLE _all_globs)
  list(TRANSFORM _folders APPEND "/*_mt_test.cpp" OUTPUT_VARIABLE _mt_globs)
  file(GLOB _all CONFIGURE_DEPENDS ${_all_globs})
  file(GLOB _mt CONFIGURE_DEPENDS ${_mt_globs})
  set(_plain ${_all})
  if(_mt)
    list(REMOVE_ITEM _plain ${_mt})
  endif()
  if(_plain AND NOT MERROWICK_ONLY_MT_TESTS)
    _merrowick_test_program(${T_NAME}_tests "${_plain}" "${T_LIBS}" "" ${T_PER_CASE}
                            "${T_CASE_SUITES}")
  endif()
  if(_mt)
    # Concurrency tests run a process per case: some leave a worker running on purpose, and
    # scripts/stress.sh repeats single cases.
    _merrowick_test_program(${T_NAME}_mt_tests "${_mt}" "${T_LIBS}" "concurrency" ON "")
  endif()
endfunction()

# merrowick_test_code(<target>)
# Marks test programs and their support libraries as test code. The optimized build compiles it
# at -O0: the libraries and programs users run keep the optimized build's flags, while test code
# (thousands of expanded assertions) compiles in about half the time of -O1 (a third of -O3) and
# its tests spend their time in the libraries they call. The sanitized build compiles it at -O0
# as well (see above).
function(merrowick_test_code target)
  set_target_properties(${target} PROPERTIES MERROWICK_TEST_CODE ON)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O0>)
endfunction()

# merrowick_test_pch()
# The precompiled header of the test programs, compiled as test code; called once GoogleTest is
# found.
function(merrowick_test_pch)
  _merrowick_pch_holder(merrowick_test_pch ${MERROWICK_PCH_HEADERS} <gtest/gtest.h>)
  target_link_libraries(merrowick_test_pch PRIVATE GTest::gtest)
  merrowick_test_code(merrowick_test_pch)
endfunction()

function(_merrowick_test_program target sources libs label per_case case_suites)
  _merrowick_resolve(_libs "${libs}")
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${_libs} merrowick_test_support merrowick_options)
  target_precompile_headers(${target} REUSE_FROM merrowick_test_pch)
  _merrowick_unity(${target})
  merrowick_test_code(${target})
  merrowick_discover_tests(${target} PER_CASE ${per_case} LABELS "${label}"
                           CASE_SUITES "${case_suites}")
  if(label)
    add_dependencies(merrowick_mt_tests ${target})
  endif()
endfunction()

# merrowick_discover_tests(<target> [PER_CASE ON|OFF] [LABELS <label>] [CASE_SUITES <suites>])
# Registers the program's GoogleTest cases with CTest when CTest starts (cmake/test_discovery.cmake):
# one CTest test per group of up to six consecutive suites, or per case with PER_CASE ON and for
# the suites in CASE_SUITES. A test is stopped after 25 minutes: the longest table (the live
# roads' faults, about four minutes on its own under the sanitizers) takes more than twice as long
# beside as many tests again as there are cores.
function(merrowick_discover_tests target)
  cmake_parse_arguments(D "" "PER_CASE;LABELS" "CASE_SUITES" ${ARGN})
  if(NOT D_PER_CASE)
    set(D_PER_CASE OFF)
  endif()
  set(_include "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  file(GENERATE OUTPUT "${_include}" CONTENT
"set(PROGRAM [==[$<TARGET_FILE:${target}>]==])
set(WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(LISTING [==[${CMAKE_CURRENT_BINARY_DIR}/${target}_listing.cmake]==])
set(PER_CASE ${D_PER_CASE})
set(GROUP_SUITES 6)
set(TIMEOUT 1500)
set(LABELS [==[${D_LABELS}]==])
set(CASE_SUITES [==[${D_CASE_SUITES}]==])
set(SETTINGS [==[${_include}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/test_discovery.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_include}")
endfunction()
