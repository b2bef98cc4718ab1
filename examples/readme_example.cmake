# Checks that the README's C++ example is examples/hello.cpp (without the
# file's opening comment), so that the example users copy is the one the
# tests run.
#   cmake -DREADME=... -DEXAMPLE=... -P readme_example.cmake
file(READ ${README} readme)
string(FIND "${readme}" "```cpp\n" start)
if(start LESS 0)
  message(FATAL_ERROR "no C++ example in ${README}")
endif()
math(EXPR start "${start} + 7")
string(SUBSTRING "${readme}" ${start} -1 rest)
string(FIND "${rest}" "```" end)
string(SUBSTRING "${rest}" 0 ${end} shown)

file(READ ${EXAMPLE} program)
# Drop the leading comment lines.
while(program MATCHES "^//[^\n]*\n")
  string(REGEX REPLACE "^//[^\n]*\n" "" program "${program}")
endwhile()
if(NOT shown STREQUAL program)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/readme_example.txt "${shown}")
  message(FATAL_ERROR "the README's example differs from ${EXAMPLE} (README's copy written to readme_example.txt)")
endif()
message(STATUS "the README's example is ${EXAMPLE}")
