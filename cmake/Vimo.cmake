# Build helpers shared by every directory.
#
# vimo_module(NAME SOURCES ... [DEPS modules...] [LIBS libraries...] [OPTIONS flags...])
#   One OBJECT library per source module. DEPS names other modules whose
#   objects must be linked wherever this one is.
# vimo_link(TARGET modules...)
#   Links the objects of the modules and of everything they depend on into an
#   executable. Resolved once every directory has been read.

add_library(vimo_flags INTERFACE)
target_compile_options(vimo_flags INTERFACE
  -O2 -g -ffp-contract=off -fno-fast-math -msse2 -Wall -Wextra)
target_include_directories(vimo_flags INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_definitions(vimo_flags INTERFACE _GNU_SOURCE)
find_package(Threads REQUIRED)
target_link_libraries(vimo_flags INTERFACE Threads::Threads)

if(VIMO_SANITIZE)
  target_compile_options(vimo_flags INTERFACE -fsanitize=${VIMO_SANITIZE} -fno-omit-frame-pointer
    -fno-sanitize-recover=all)
  target_link_options(vimo_flags INTERFACE -fsanitize=${VIMO_SANITIZE})
endif()

# The libraries found through pkg-config, once for every directory, as the
# imported targets PkgConfig::<NAME> that modules name in their LIBS.
find_package(PkgConfig REQUIRED)
foreach(_pkg LIBXML2:libxml-2.0 LIBXSLT:libxslt CURL:libcurl JPEG:libjpeg TIFF:libtiff-4
             EXIF:libexif GD:gdlib OPENBLAS:openblas LAPACKE:lapacke LIBCRYPTO:libcrypto)
  string(REPLACE ":" ";" _pair ${_pkg})
  list(GET _pair 0 _var)
  list(GET _pair 1 _name)
  pkg_check_modules(${_var} REQUIRED IMPORTED_TARGET GLOBAL ${_name})
endforeach()

set_property(GLOBAL PROPERTY VIMO_LINK_REQUESTS "")

function(vimo_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;LIBS;OPTIONS" ${ARGN})
  add_library(${name} OBJECT ${M_SOURCES})
  target_link_libraries(${name} PUBLIC vimo_flags ${M_LIBS})
  if(M_OPTIONS)
    target_compile_options(${name} PRIVATE ${M_OPTIONS})
  endif()
  set_property(TARGET ${name} PROPERTY VIMO_DEPS "${M_DEPS}")
  set_property(TARGET ${name} PROPERTY VIMO_LIBS "${M_LIBS}")
  # A module whose code starts threads makes every test that links it a
  # threaded test (see vimo_test).
  _vimo_uses_threads(threaded ${M_SOURCES})
  set_property(TARGET ${name} PROPERTY VIMO_THREADED ${threaded})
endfunction()

function(vimo_link target)
  set_property(GLOBAL APPEND PROPERTY VIMO_LINK_REQUESTS "${target}")
  set_property(TARGET ${target} APPEND PROPERTY VIMO_DIRECT_MODULES ${ARGN})
  target_link_libraries(${target} PRIVATE vimo_flags)
endfunction()

function(_vimo_closure out)
  set(seen "")
  set(todo ${ARGN})
  while(todo)
    list(POP_FRONT todo m)
    if(m IN_LIST seen)
      continue()
    endif()
    if(NOT TARGET ${m})
      message(FATAL_ERROR "vimo: unknown module '${m}'")
    endif()
    list(APPEND seen ${m})
    get_property(deps TARGET ${m} PROPERTY VIMO_DEPS)
    list(APPEND todo ${deps})
  endwhile()
  set(${out} "${seen}" PARENT_SCOPE)
endfunction()

function(vimo_resolve_links)
  get_property(threaded GLOBAL PROPERTY VIMO_THREADED_TESTS)
  if(threaded)
    add_custom_target(threaded_tests DEPENDS ${threaded})
  endif()
  get_property(requests GLOBAL PROPERTY VIMO_LINK_REQUESTS)
  foreach(target ${requests})
    get_property(direct TARGET ${target} PROPERTY VIMO_DIRECT_MODULES)
    _vimo_closure(all ${direct})
    foreach(m ${all})
      target_sources(${target} PRIVATE $<TARGET_OBJECTS:${m}>)
      get_property(libs TARGET ${m} PROPERTY VIMO_LIBS)
      target_link_libraries(${target} PRIVATE ${libs})
    endforeach()
  endforeach()
endfunction()

# vimo_test(NAME SOURCES ... MODULES ... [LIBS ...] [LABELS ...] [TIMEOUT S])
# TIMEOUT: seconds per test case (600 by default).
function(vimo_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;MODULES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  vimo_link(${name} ${T_MODULES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock ${T_LIBS})
  target_compile_definitions(${name} PRIVATE
    VIMO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VIMO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Tests that start threads also run under ThreadSanitizer (label "threaded").
  _vimo_uses_threads(threaded ${T_SOURCES})
  _vimo_closure(linked ${T_MODULES})
  foreach(m ${linked})
    get_property(module_threaded TARGET ${m} PROPERTY VIMO_THREADED)
    if(module_threaded)
      set(threaded TRUE)
    endif()
  endforeach()
  if(threaded)
    list(APPEND T_LABELS threaded)
    set_property(GLOBAL APPEND PROPERTY VIMO_THREADED_TESTS ${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  # A test that calls GTEST_SKIP (a tool or a permission this machine lacks)
  # is reported by CTest as skipped, not passed: gtest_discover_tests sets
  # SKIP_REGULAR_EXPRESSION on every test it adds.
  # Parameterised tests are named by their instantiation's name generator;
  # NO_PRETTY_VALUES keeps the printed parameter (bytes, for a struct) out
  # of the test's name.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} PROPERTIES ${props})
endfunction()

# Whether sources (or the local headers they include) start threads.
function(_vimo_uses_threads out)
  set(found FALSE)
  foreach(src ${ARGN})
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(dir ${path} DIRECTORY)
    if(NOT EXISTS ${path})
      continue()  # generated at build time
    endif()
    file(READ ${path} text)
    string(REGEX MATCHALL "#include \"[^\"]+\"" includes "${text}")
    foreach(inc ${includes})
      string(REGEX REPLACE "#include \"([^\"]+)\"" "\\1" name "${inc}")
      if(EXISTS ${dir}/${name})
        file(READ ${dir}/${name} more)
        string(APPEND text "${more}")
      endif()
    endforeach()
    if(text MATCHES "std::thread|std::async|pthread_create")
      set(found TRUE)
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Adds every immediate sub-directory of the current one that has a CMakeLists.txt.
function(vimo_add_subdirectories)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# The CMakeLists.txt of every source directory: each module (or test) states its
# own build in a fragment "<name>.cmake" beside its sources, and every
# sub-directory with a CMakeLists.txt is added.
# The factor by which the time limits of tests grow on this build, as
# tests/support/timing.h chooses it for the C++ tests; the Python tests read it
# from VIMO_TEST_BUILD_TIME_SCALE (VIMO_TEST_TIME_SCALE, when set, wins).
if(VIMO_SANITIZE MATCHES "thread")
  set(VIMO_TEST_BUILD_TIME_SCALE 10)
elseif(VIMO_SANITIZE MATCHES "address")
  set(VIMO_TEST_BUILD_TIME_SCALE 4)
else()
  set(VIMO_TEST_BUILD_TIME_SCALE 1)
endif()

macro(vimo_dir)
  file(GLOB _vimo_fragments ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _vimo_fragments)
  foreach(_f ${_vimo_fragments})
    include(${_f})
  endforeach()
  get_property(_vimo_tests DIRECTORY PROPERTY TESTS)
  foreach(_t ${_vimo_tests})
    set_property(TEST ${_t} APPEND PROPERTY ENVIRONMENT "VIMO_TEST_BUILD_TIME_SCALE=${VIMO_TEST_BUILD_TIME_SCALE}")
  endforeach()
  vimo_add_subdirectories()
endmacro()
