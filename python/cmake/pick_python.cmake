# st_python_pick(OUT TRIED): the interpreter to build and test the module
# with, when the user names none. The python3 first on PATH is often one
# without the system's packages (a pyenv interpreter, a bare virtual
# environment) while ST_PYTHON_FALLBACK, the system's own, has them: OUT is
# the first of the two that imports numpy, pytest and pybind11, or empty when
# neither does; TRIED lists each interpreter tried with the import that failed.
# Only find_program and execute_process: it runs in a script (cmake -P) too.
function(st_python_pick out tried)
  find_program(st_py_on_path NAMES python3 NO_CACHE)
  set(candidates "")
  foreach(c IN ITEMS ${st_py_on_path} ${ST_PYTHON_FALLBACK})
    if(EXISTS "${c}" AND NOT c IN_LIST candidates)
      list(APPEND candidates "${c}")
    endif()
  endforeach()
  set(why "")
  foreach(c IN LISTS candidates)
    execute_process(COMMAND "${c}" -c "import numpy, pytest, pybind11"
                    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
    if(status EQUAL 0)
      set(${out} "${c}" PARENT_SCOPE)
      set(${tried} "${why}" PARENT_SCOPE)
      return()
    endif()
    # The traceback's last line names the module that is missing.
    string(STRIP "${err}" err)
    string(REGEX REPLACE ".*\n" "" err "${err}")
    list(APPEND why "${c} (${err})")
  endforeach()
  set(${out} "" PARENT_SCOPE)
  set(${tried} "${why}" PARENT_SCOPE)
endfunction()
