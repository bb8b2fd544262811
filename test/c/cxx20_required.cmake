# <quazel/quazel.h> compiled as C++17 or as C stops with one error that
# says what it needs. cmake -DCXX=... -DCC=... -DINCLUDE=... -P cxx20_required.cmake
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/cxx20_required.h "#include <quazel/quazel.h>\n")
foreach(lang cxx c)
  if(lang STREQUAL cxx)
    set(command ${CXX} -std=c++17 -x c++)
    set(want "needs C\\+\\+20")
  else()
    set(command ${CC} -std=c99 -x c)
    set(want "is C\\+\\+20; from C, include <quazel/quazel_c.h>")
  endif()
  execute_process(COMMAND ${command} -fsyntax-only -I${INCLUDE}
                          ${CMAKE_CURRENT_BINARY_DIR}/cxx20_required.h
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  string(REGEX MATCHALL "error:" errors "${err}")
  list(LENGTH errors count)
  if(rc EQUAL 0 OR NOT err MATCHES "${want}" OR NOT count EQUAL 1)
    message(FATAL_ERROR "${lang}: status ${rc}, ${count} errors:\n${err}")
  endif()
endforeach()
