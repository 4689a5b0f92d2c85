# cmake -DBUILD_DIR=... -DPREFIX=... -DMODULES=a|b|... -DNM=nm -DLD=ld -P CheckInstall.cmake
#
# Installs the build into PREFIX (emptied first) and checks what was
# installed: every delivered object module and no other object, the symbols
# of tools/wiener_asm and images/image_draw, that the program holds neither,
# and that the 37 objects link together.
cmake_minimum_required(VERSION 3.25)
foreach(var BUILD_DIR PREFIX MODULES NM LD)
  if(NOT ${var})
    message(FATAL_ERROR "CheckInstall: ${var} is not set")
  endif()
endforeach()
string(REPLACE "|" ";" modules "${MODULES}")

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}): ${err}")
endif()

set(objects_dir ${PREFIX}/lib/vimo_manager/objects)
set(failures "")
set(objects "")
foreach(m ${modules})
  set(o ${objects_dir}/${m}.o)
  if(NOT EXISTS ${o})
    list(APPEND failures "missing ${m}.o")
  endif()
  list(APPEND objects ${o})
endforeach()
list(LENGTH objects n)
if(NOT n EQUAL 37)
  list(APPEND failures "${n} modules named, 37 expected")
endif()
file(GLOB_RECURSE installed RELATIVE ${objects_dir} ${objects_dir}/*)
list(LENGTH installed n)
if(NOT n EQUAL 37)
  list(APPEND failures "${n} files installed under lib/vimo_manager/objects, 37 expected: ${installed}")
endif()

# The global symbols an object or program defines, one per list item.
function(defined out file)
  execute_process(COMMAND ${NM} --defined-only --extern-only --format=posix ${file}
    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm ${file} failed: ${err}")
  endif()
  string(REGEX REPLACE " [^\n]*" "" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

defined(wiener ${objects_dir}/tools/wiener_asm.o)
if(NOT "wiener_asm" IN_LIST wiener)
  list(APPEND failures "tools/wiener_asm.o does not define wiener_asm")
endif()
foreach(s ${wiener})
  if(NOT s STREQUAL "wiener_asm")
    list(APPEND failures "tools/wiener_asm.o exports ${s}")
  endif()
endforeach()
defined(draw ${objects_dir}/images/image_draw.o)
foreach(s image_draw_pixel image_draw_line image_draw_rec image_draw_ellipse)
  if(NOT s IN_LIST draw)
    list(APPEND failures "images/image_draw.o does not define ${s}")
  endif()
endforeach()

execute_process(COMMAND ${NM} ${PREFIX}/bin/vimo_manager
  RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm vimo_manager failed: ${err}")
endif()
string(REGEX MATCHALL "[^\n]*(wiener_asm|image_draw_)[^\n]*" found "${text}")
if(found)
  list(APPEND failures "the program holds ${found}")
endif()

execute_process(COMMAND ${LD} -r -o ${PREFIX}/all_modules.o ${objects}
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  list(APPEND failures "the 37 objects do not link together: ${err}")
endif()
file(REMOVE ${PREFIX}/all_modules.o)

if(failures)
  string(REPLACE ";" "\n  " failures "${failures}")
  message(FATAL_ERROR "installation check failed:\n  ${failures}")
endif()
message(STATUS "installation check: 37 object modules, program without the unlinked modules")
