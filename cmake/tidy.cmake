# clang-tidy reads each compile command as clang would. Under GCC (the
# mingw-w64 cross compiler) clang is told the target GCC builds for and
# where GCC's C++ library headers are, which it does not find by itself,
# and GCC's own warnings are no error to it. mingw-w64's headers paste a
# lower-case l onto their constants (__MSABI_LONG: ERROR_PATH_NOT_FOUND is
# 3l), which clang-tidy reports at no place of ours.
if(CMAKE_CXX_CLANG_TIDY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
    OUTPUT_VARIABLE rotation_gcc_target OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(rotation_tidy ${CMAKE_CXX_CLANG_TIDY}
    --extra-arg-before=--target=${rotation_gcc_target}
    --extra-arg=-Wno-unknown-warning-option
    --checks=-readability-uppercase-literal-suffix,-cert-dcl16-c)
  foreach(directory IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    if(directory MATCHES "/c\\+\\+")
      list(APPEND rotation_tidy --extra-arg=-isystem${directory})
    endif()
  endforeach()
  set(CMAKE_CXX_CLANG_TIDY ${rotation_tidy})
  # The flags on the command line itself, not in the response files that
  # CMake writes for Windows compilers.
  set(CMAKE_CXX_USE_RESPONSE_FILE_FOR_INCLUDES OFF)
  set(CMAKE_CXX_USE_RESPONSE_FILE_FOR_OBJECTS OFF)
endif()
