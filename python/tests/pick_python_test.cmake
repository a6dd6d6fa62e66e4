# cmake -DGOOD=PYTHON -DWORK=DIR -P pick_python_test.cmake: st_python_pick
# passes over a python3 first on PATH that cannot import the module's
# packages, takes the first that can, and names every one it tried when none
# can. GOOD is an interpreter with numpy, pytest and pybind11; a "bare" one
# is GOOD run isolated, without its site packages.
cmake_minimum_required(VERSION 3.24)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/pick_python.cmake)

file(REMOVE_RECURSE ${WORK})
foreach(kind bare bare2 good)
  if(kind STREQUAL "good")
    set(flags "")
  else()
    set(flags "-I -S ")
  endif()
  file(WRITE ${WORK}/${kind}/python3 "#!/bin/sh\nexec \"${GOOD}\" ${flags}\"$@\"\n")
  file(CHMOD ${WORK}/${kind}/python3 PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()
set(path $ENV{PATH})

function(expect what got want)
  if(NOT "${got}" STREQUAL "${want}")
    message(FATAL_ERROR "${what}: got '${got}', want '${want}'")
  endif()
endfunction()

# A bare python3 first on PATH: the fallback is taken, the bare one named.
set(ENV{PATH} "${WORK}/bare:${path}")
set(ST_PYTHON_FALLBACK ${GOOD})
st_python_pick(picked tried)
expect("bare first on PATH" "${picked}" "${GOOD}")
expect("bare first on PATH, tried" "${tried}" "${WORK}/bare/python3 (ModuleNotFoundError: No module named 'numpy')")

# A working python3 first on PATH is taken as it is.
set(ENV{PATH} "${WORK}/good:${path}")
set(ST_PYTHON_FALLBACK ${WORK}/bare/python3)
st_python_pick(picked tried)
expect("good first on PATH" "${picked}" "${WORK}/good/python3")
expect("good first on PATH, tried" "${tried}" "")

# Neither works: nothing is taken, and both are named.
set(ENV{PATH} "${WORK}/bare:${path}")
set(ST_PYTHON_FALLBACK ${WORK}/bare2/python3)
st_python_pick(picked tried)
expect("none works" "${picked}" "")
list(LENGTH tried n)
expect("none works, tried" "${n}" "2")
