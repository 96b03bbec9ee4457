# Helpers shared by every package's CMakeLists.txt.
#
# quarnel_add_library(name [TESTING] SOURCES ... DEPS ...)
#   A static library; its include root is the repository root, so headers are
#   included by their path from there ("internal/base/error.h"). TESTING: a
#   library only tests and benchmarks link (loopback servers, clients,
#   oracles), built only when a target of this build links it, with the
#   flags of the code under test: the servers and sinks that carry a
#   test's load run optimised (QUARNEL_TEST_FLAGS is for the test programs'
#   own code).
#
# quarnel_function_sections(target)
#   See below; for a library made without quarnel_add_library.
#
# quarnel_add_tests(name [OPTIMISED] [LOOPBACK_ONLY] SOURCES ... DEPS ...)
#   One GoogleTest binary per area; every TEST becomes its own ctest entry.
#   LOOPBACK_ONLY: listed and run through scripts/loopback-only.sh, in a
#   network namespace with only loopback up (tests of clients whose real
#   endpoints are fixed outside addresses).
#   Every binary is built in the "all" test set (QUARNEL_TEST_SET); OPTIMISED
#   ones in the "optimised" set too: tests whose subject exists only without
#   the sanitizers (the shipped program's binary, the allocators it links).
#   Test and benchmark programs link OpenSSL, which the agent loads on first
#   use (internal/tlslib), for the OpenSSL calls they make themselves.
#
# quarnel_add_bench(name SOURCES ... DEPS ...)
#   A Google Benchmark binary under bench/ (built, never run by ctest).
#
# quarnel_add_fuzzer(name SOURCES ... DEPS ...)
#   A libFuzzer target; only built when QUARNEL_FUZZ is on (clang build).
#
# quarnel_add_sources(target source ...)
#   Used by a subfolder's own CMakeLists.txt to add its sources to its area's
#   library or test binary (paths relative to the subfolder; the target is
#   defined first, by the area's CMakeLists.txt). A test, benchmark or fuzzer
#   target that this configuration does not make (quarnel_add_tests and the
#   others declare the names they skip) is left out; a target that no
#   CMakeLists.txt defines, or one defined only after the sources were
#   added to it, is a configure error (quarnel_check_added_sources), so that
#   no source, a test's above all, is dropped in silence.
#
# quarnel_check_added_sources()
#   Called once every folder is added: fails the configure naming each list
#   file that added sources (quarnel_add_sources, the TESTS of
#   quarnel_add_component or quarnel_metadata) to a target that neither
#   exists nor is one this configuration skips.

function(quarnel_add_library name)
  cmake_parse_arguments(A "TESTING" "" "SOURCES;DEPS" ${ARGN})
  set(exclude "")
  if(A_TESTING)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  add_library(${name} STATIC ${exclude} ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  quarnel_function_sections(${name})
endfunction()

# quarnel_test_flags(target)
#   Adds QUARNEL_TEST_FLAGS to a test program's own code: after the
#   build type's flags, so they win (scripts/test.sh compiles the test code
#   of the optimised tree with -Og, the code under test with the shipped
#   flags; in the sanitizer tree the test code with -O0, the code under test
#   with -O1).
function(quarnel_test_flags target)
  if(QUARNEL_TEST_FLAGS)
    separate_arguments(flags UNIX_COMMAND "${QUARNEL_TEST_FLAGS}")
    target_compile_options(${target} PRIVATE ${flags})
  endif()
endfunction()

# quarnel_function_sections(target)
#   Compiles the target with each function in a section of its own when
#   QUARNEL_FUNCTION_SECTIONS is on: the agent's link orders those sections
#   (main/CMakeLists.txt). Every library the agent links needs it; those made
#   by quarnel_add_library have it.
function(quarnel_function_sections target)
  if(QUARNEL_FUNCTION_SECTIONS)
    target_compile_options(${target} PRIVATE -ffunction-sections)
  endif()
endfunction()

# quarnel_test_linker(target)
#   Links a test or benchmark program with QUARNEL_TEST_LINKER when it is set
#   (lld links the large test programs several times faster than GNU ld; the
#   shipped programs keep the default linker and its start-up order script).
function(quarnel_test_linker target)
  if(QUARNEL_TEST_LINKER)
    target_link_options(${target} PRIVATE -fuse-ld=${QUARNEL_TEST_LINKER})
  endif()
endfunction()

# quarnel_skip_target(name)
#   Declares a test, benchmark or fuzzer target that this configuration does
#   not make: sources added to it are left out without an error.
function(quarnel_skip_target name)
  set_property(GLOBAL APPEND PROPERTY QUARNEL_SKIPPED_TARGETS ${name})
endfunction()

function(quarnel_add_tests name)
  if(NOT QUARNEL_TESTS)
    quarnel_skip_target(${name})
    return()
  endif()
  cmake_parse_arguments(A "OPTIMISED;LOOPBACK_ONLY" "" "SOURCES;DEPS" ${ARGN})
  if(QUARNEL_TEST_SET STREQUAL "optimised" AND NOT A_OPTIMISED)
    quarnel_skip_target(${name})
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main OpenSSL::SSL OpenSSL::Crypto)
  quarnel_test_linker(${name})
  quarnel_test_flags(${name})
  if(A_LOOPBACK_ONLY)
    # Listed and run in a network namespace with only loopback up.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/loopback-only.sh)
  endif()
  # NO_PRETTY_VALUES: a parameterised test's ctest name is its gtest name
  # alone, without the "# GetParam() = ..." comment gtest lists after it, so
  # that scripts/slow-tests.txt (read up to the first space) can name it.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES ENVIRONMENT "QUARNEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

function(quarnel_add_bench name)
  if(NOT QUARNEL_BENCH OR QUARNEL_FUZZ OR QUARNEL_SANITIZE)
    quarnel_skip_target(${name})
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark_main OpenSSL::SSL OpenSSL::Crypto)
  quarnel_test_linker(${name})
endfunction()

# quarnel_instrument_fuzzed()
#   Called once every target exists: compiles each fuzz target and every
#   library it links, directly or through others, with libFuzzer's coverage
#   instrumentation (-fsanitize=fuzzer-no-link). Other targets, the tests
#   among them, are left without it.
function(quarnel_instrument_fuzzed)
  get_property(pending GLOBAL PROPERTY QUARNEL_FUZZERS)
  set(seen "")
  while(pending)
    list(POP_FRONT pending target)
    if(NOT TARGET ${target} OR target IN_LIST seen)
      continue()
    endif()
    get_target_property(imported ${target} IMPORTED)
    get_target_property(type ${target} TYPE)
    if(imported OR type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    list(APPEND seen ${target})
    set_property(TARGET ${target} APPEND PROPERTY COMPILE_OPTIONS -fsanitize=fuzzer-no-link)
    get_target_property(deps ${target} LINK_LIBRARIES)
    if(deps)
      list(APPEND pending ${deps})
    endif()
  endwhile()
endfunction()

function(quarnel_add_fuzzer name)
  if(NOT QUARNEL_FUZZ)
    quarnel_skip_target(${name})
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY QUARNEL_FUZZERS ${name})
endfunction()

# quarnel_add_component(name SOURCES ... TESTS ... DEPS ...)
#   The CMakeLists.txt of one component folder (processor/<name>/ ...): a
#   static library quarnel_<name> (name: the kind and the folder, e.g.
#   processor_batch), linked into the factory table library
#   ${QUARNEL_COMPONENT_TABLE}; its tests join the test binary
#   ${QUARNEL_COMPONENT_TESTS}. Both are set by the folder that adds it.
function(quarnel_add_component name)
  cmake_parse_arguments(A "" "" "SOURCES;TESTS;DEPS" ${ARGN})
  # A component of a test-only table is test-only too.
  get_target_property(table_testing ${QUARNEL_COMPONENT_TABLE} EXCLUDE_FROM_ALL)
  set(testing "")
  if(table_testing)
    set(testing TESTING)
  endif()
  quarnel_add_library(quarnel_${name} ${testing} SOURCES ${A_SOURCES} DEPS quarnel_component ${A_DEPS})
  target_link_libraries(${QUARNEL_COMPONENT_TABLE} PUBLIC quarnel_${name})
  set(tests_exist FALSE)
  if(QUARNEL_COMPONENT_TESTS)
    quarnel_target_exists(${QUARNEL_COMPONENT_TESTS} tests_exist)
  endif()
  if(tests_exist)
    target_sources(${QUARNEL_COMPONENT_TESTS} PRIVATE ${A_TESTS})
    target_link_libraries(${QUARNEL_COMPONENT_TESTS} PRIVATE quarnel_${name})
  endif()
endfunction()

# quarnel_add_component_folders()
#   Adds every subfolder of the current folder that has its own
#   CMakeLists.txt: a new component folder needs no edit of its parent.
function(quarnel_add_component_folders)
  file(GLOB lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list ${lists})
    get_filename_component(dir ${list} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()

# quarnel_target_exists(target out_var)
#   Sets out_var to whether target exists; a missing one is noted, with the
#   list file asking, for quarnel_check_added_sources.
function(quarnel_target_exists target out_var)
  if(TARGET ${target})
    set(${out_var} TRUE PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY QUARNEL_MISSING_TARGETS "${target}|${CMAKE_CURRENT_LIST_FILE}")
  set(${out_var} FALSE PARENT_SCOPE)
endfunction()

function(quarnel_add_sources target)
  quarnel_target_exists(${target} exists)
  if(exists)
    target_sources(${target} PRIVATE ${ARGN})
  endif()
endfunction()

function(quarnel_check_added_sources)
  get_property(missing GLOBAL PROPERTY QUARNEL_MISSING_TARGETS)
  get_property(skipped GLOBAL PROPERTY QUARNEL_SKIPPED_TARGETS)
  set(errors "")
  foreach(entry ${missing})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 target)
    list(GET parts 1 file)
    file(RELATIVE_PATH file ${PROJECT_SOURCE_DIR} ${file})
    if(target IN_LIST skipped)
      continue()
    elseif(TARGET ${target})
      string(APPEND errors "\n  ${file} adds sources to ${target} before it is defined (define it first)")
    else()
      string(APPEND errors "\n  ${file} adds sources to ${target}, which no CMakeLists.txt defines")
    endif()
  endforeach()
  if(errors)
    message(FATAL_ERROR "sources added to a target that does not exist:${errors}")
  endif()
endfunction()

# quarnel_metadata(LIBRARY name TABLE metadata.py [TESTING] [OUTPUT_DIR internal/metadata]
#                  [TESTS tests_target] [SOURCES rules.cc ...] [DEPS ...])
#   Generated metric definitions (internal/metadatagen/metadatagen.py): turns
#   the member's table into OUTPUT_DIR/metadata.h and .cc under the member's
#   path in the build tree (included as "<member path>/internal/metadata/
#   metadata.h"), a library of them, their test (added to TESTS) and
#   OUTPUT_DIR/documentation.md, the list of the member's metrics. SOURCES:
#   the member's own rules that its table names under `hooks`. COMPONENT: a
#   table of the "component" kind (own telemetry and gates, no scraping), whose
#   library depends on the component model and the gate registry only.
function(quarnel_metadata)
  cmake_parse_arguments(A "TESTING;COMPONENT" "LIBRARY;TABLE;TESTS;OUTPUT_DIR" "SOURCES;DEPS" ${ARGN})
  if(NOT A_OUTPUT_DIR)
    set(A_OUTPUT_DIR internal/metadata)
  endif()
  file(RELATIVE_PATH member ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(rel ${member}/${A_OUTPUT_DIR})
  set(out ${PROJECT_BINARY_DIR}/${rel})
  set(gen ${PROJECT_SOURCE_DIR}/internal/metadatagen/metadatagen.py)
  set(extra "")
  if(A_COMPONENT)
    # The member's instruments for the agent's metrics page, listed in the
    # manifest quarnel-docgen reads (quarnel_telemetry_manifest).
    set(extra ${out}/telemetry.yaml)
    if(NOT A_TESTING)
      set_property(GLOBAL APPEND PROPERTY QUARNEL_TELEMETRY_TABLES ${rel}/telemetry.yaml)
      set_property(GLOBAL APPEND PROPERTY QUARNEL_TELEMETRY_GENERATORS ${A_LIBRARY}_gen)
    endif()
  endif()
  add_custom_command(
    OUTPUT ${out}/metadata.h ${out}/metadata.cc ${out}/metadata_test.cc ${out}/documentation.md ${extra}
    COMMAND ${Python3_EXECUTABLE} ${gen} --table ${CMAKE_CURRENT_SOURCE_DIR}/${A_TABLE} --out ${out}
            --include ${rel} --name ${member}/${A_TABLE}
    DEPENDS ${gen} ${CMAKE_CURRENT_SOURCE_DIR}/${A_TABLE}
    COMMENT "Generating ${rel}/metadata.h")
  add_custom_target(${A_LIBRARY}_gen DEPENDS ${out}/metadata.h ${out}/metadata.cc ${out}/metadata_test.cc ${extra})
  set(testing "")
  if(A_TESTING)
    set(testing TESTING)
  endif()
  set(runtime quarnel_metadatagen quarnel_scraper)
  if(A_COMPONENT)
    set(runtime quarnel_component quarnel_featuregate)
  endif()
  quarnel_add_library(${A_LIBRARY} ${testing} SOURCES ${out}/metadata.cc ${A_SOURCES}
    DEPS ${runtime} ${A_DEPS})
  target_include_directories(${A_LIBRARY} PUBLIC ${PROJECT_BINARY_DIR})
  add_dependencies(${A_LIBRARY} ${A_LIBRARY}_gen)
  set(tests_exist FALSE)
  if(A_TESTS)
    quarnel_target_exists(${A_TESTS} tests_exist)
  endif()
  if(tests_exist)
    target_sources(${A_TESTS} PRIVATE ${out}/metadata_test.cc)
    # Its file-local names live in the member's own namespace, so it joins
    # the test program's unity groups (quarnel_unity_exclusions).
    set_property(GLOBAL APPEND PROPERTY QUARNEL_UNITY_GENERATED ${out}/metadata_test.cc)
    target_link_libraries(${A_TESTS} PRIVATE ${A_LIBRARY})
    add_dependencies(${A_TESTS} ${A_LIBRARY}_gen)
  endif()
endfunction()

# quarnel_telemetry_manifest()
#   Called once every target exists: writes telemetry-tables.txt in the build
#   tree, the telemetry.yaml of every component table (one build-tree path a
#   line, in path order), from which quarnel-docgen renders self-metrics.md,
#   and the target quarnel_telemetry_tables, which generates them all (for a
#   test that reads them).
function(quarnel_telemetry_manifest)
  get_property(tables GLOBAL PROPERTY QUARNEL_TELEMETRY_TABLES)
  list(SORT tables)
  list(JOIN tables "\n" text)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/telemetry-tables.txt CONTENT "${text}\n")
  get_property(generators GLOBAL PROPERTY QUARNEL_TELEMETRY_GENERATORS)
  add_custom_target(quarnel_telemetry_tables)
  if(generators)
    add_dependencies(quarnel_telemetry_tables ${generators})
  endif()
endfunction()

# quarnel_resource_attributes(TARGET target [SHARED file.py] TABLES dir/resource_attributes.py ...)
#   Tables of the "resource_attributes" kind of internal/metadatagen/metadatagen.py
#   (a resource detector's attribute settings), each of a part of one library:
#   writes resource_attributes.h, resource_attributes.inc and documentation.md
#   beside the table's path in the build tree (included as
#   "<dir>/resource_attributes.h"); one source of the part includes the .inc
#   (the definitions), so the target compiles no source more. SHARED: the
#   type and description of attributes several tables name (--shared).
function(quarnel_resource_attributes)
  cmake_parse_arguments(A "" "TARGET;SHARED" "TABLES" ${ARGN})
  set(gen ${PROJECT_SOURCE_DIR}/internal/metadatagen/metadatagen.py)
  set(shared_args "")
  set(shared_deps "")
  if(A_SHARED)
    set(shared_args --shared ${CMAKE_CURRENT_SOURCE_DIR}/${A_SHARED})
    set(shared_deps ${CMAKE_CURRENT_SOURCE_DIR}/${A_SHARED})
  endif()
  set(outs "")
  foreach(table ${A_TABLES})
    set(path ${CMAKE_CURRENT_SOURCE_DIR}/${table})
    get_filename_component(dir ${path} DIRECTORY)
    get_filename_component(name ${path} NAME)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
    set(out ${PROJECT_BINARY_DIR}/${rel})
    add_custom_command(
      OUTPUT ${out}/resource_attributes.h ${out}/resource_attributes.inc ${out}/documentation.md
      COMMAND ${Python3_EXECUTABLE} ${gen} --table ${path} --out ${out} --include ${rel} --name ${rel}/${name}
              ${shared_args}
      DEPENDS ${gen} ${path} ${shared_deps}
      COMMENT "Generating ${rel}/resource_attributes.h")
    list(APPEND outs ${out}/resource_attributes.h ${out}/resource_attributes.inc ${out}/documentation.md)
  endforeach()
  target_include_directories(${A_TARGET} PUBLIC ${PROJECT_BINARY_DIR})
  add_custom_target(${A_TARGET}_resource_attributes DEPENDS ${outs})
  add_dependencies(${A_TARGET} ${A_TARGET}_resource_attributes)
endfunction()

# quarnel_unity_exclusions()
#   Called once every target exists, in a unity build: generated sources
#   (protoc's, the metric-definition generator's) are compiled on their own,
#   since files of one generator repeat the same file-local names (but for
#   the generated metric-definition tests, whose names are in their member's
#   namespace and which share their test program's headers), and so are
#   the sources listed in cmake/unity-apart.txt (each under its reason: a
#   file-local name that another source of the same target uses too, which
#   a rename takes off the list, or code that must not share a unit).
function(quarnel_unity_exclusions)
  file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/unity-apart.txt apart REGEX "^[^#]")
  list(TRANSFORM apart PREPEND ${PROJECT_SOURCE_DIR}/)
  get_property(joining GLOBAL PROPERTY QUARNEL_UNITY_GENERATED)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/cmake/unity-apart.txt)
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY|SHARED_LIBRARY)$")
        continue()
      endif()
      get_target_property(sources ${target} SOURCES)
      get_target_property(source_dir ${target} SOURCE_DIR)
      foreach(source ${sources})
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
        if((source MATCHES "^${PROJECT_BINARY_DIR}/" AND NOT path IN_LIST joining) OR path IN_LIST apart)
          set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endforeach()
  endwhile()
endfunction()
