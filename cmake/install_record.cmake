# Run at install time, first and last (ROTATION_RECORD_STEP "start" or
# "end"): a plain `cmake --install` keeps its own list of what it put where,
# beside the uninstaller, under the prefix itself. The build folder's
# install_manifest.txt is no such list: cpack rewrites it with its own paths.
# A package build (DESTDIR set, as cpack sets it) records nothing: the
# package manager removes what it installed.
# Set by the caller: ROTATION_SOURCE_DIR, ROTATION_BINARY_DIR,
# ROTATION_RECORD_DIR (where the record goes) and ROTATION_INSTALL_DIRS (the
# folders the install writes into), both relative to the prefix.
# The folders found made at the start are kept for the end in a variable of
# the install itself (both steps run in one scope), not in a file of the
# build folder: a root install would leave one there that its owner's next
# install cannot replace.
if(ROTATION_RECORD_STEP STREQUAL "start")
  # CMake writes the build folder's install_manifest.txt anew at the end of
  # every install, cpack's too, through the file it finds there. One left by
  # another user's install (root's, through sudo) it cannot write through, and
  # the install would fail at its end; the folder's owner may remove it.
  file(REMOVE "${ROTATION_BINARY_DIR}/install_manifest.txt")
endif()
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()
set(record_dir "${CMAKE_INSTALL_PREFIX}/${ROTATION_RECORD_DIR}")
set(record "${record_dir}/installed.txt")

if(ROTATION_RECORD_STEP STREQUAL "start")
  # The folders this install makes, from the prefix down: the only ones an
  # uninstall may remove.
  set(made)
  foreach(folder IN LISTS ROTATION_INSTALL_DIRS)
    set(path "${CMAKE_INSTALL_PREFIX}/${folder}")
    while(NOT IS_DIRECTORY "${path}")
      list(APPEND made "${path}")
      get_filename_component(path "${path}" DIRECTORY)
    endwhile()
  endforeach()
  if(NOT IS_DIRECTORY "${CMAKE_INSTALL_PREFIX}")
    list(APPEND made "${CMAKE_INSTALL_PREFIX}")
  endif()
  # An earlier install into the same prefix made some of them.
  if(EXISTS "${record}")
    file(STRINGS "${record}" lines REGEX "^folder ")
    foreach(line IN LISTS lines)
      string(SUBSTRING "${line}" 7 -1 path)
      list(APPEND made "${path}")
    endforeach()
  endif()
  list(REMOVE_DUPLICATES made)
  set(ROTATION_MADE_FOLDERS "${made}")
  return()
endif()

set(made "${ROTATION_MADE_FOLDERS}")
file(INSTALL "${ROTATION_SOURCE_DIR}/cmake/uninstall.cmake" DESTINATION "${record_dir}")
set(lines)
foreach(path IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  string(APPEND lines "file ${path}\n")
endforeach()
string(APPEND lines "file ${record}\n")
foreach(path IN LISTS made)
  if(NOT path STREQUAL "")
    string(APPEND lines "folder ${path}\n")
  endif()
endforeach()
file(WRITE "${record}" "${lines}")
message(STATUS "Recorded: ${record} (uninstall: cmake -P \"${record_dir}/uninstall.cmake\")")
