# Run at install time: the manual pages name the README where this very
# install puts it, whatever prefix it was given (--prefix, or the .deb's).
# Each page is made in its place under the prefix, never in the build
# folder: an install run as root would leave there files of root's that a
# later build or cpack of the folder's owner cannot replace.
# Set by the caller: ROTATION_SOURCE_DIR, PROJECT_VERSION, ROTATION_GZIP,
# ROTATION_MANDIR, ROTATION_DOCDIR (both relative), and ROTATION_WAKE
# (whether tonwake is built, and its page installed).
set(ROTATION_README "${CMAKE_INSTALL_PREFIX}/${ROTATION_DOCDIR}/README.md")
set(destination "${CMAKE_INSTALL_PREFIX}/${ROTATION_MANDIR}/man1")
# As file(INSTALL) places a file: under DESTDIR, where one is set (cpack).
set(folder "$ENV{DESTDIR}${destination}")
file(MAKE_DIRECTORY "${folder}")
set(page_names tonvale toncopy toncheck tonlist tonlogin)
if(ROTATION_WAKE)
  list(APPEND page_names tonwake)
endif()
foreach(page IN LISTS page_names)
  message(STATUS "Installing: ${folder}/${page}.1.gz")
  file(READ "${ROTATION_SOURCE_DIR}/man/${page}.1.in" text)
  string(CONFIGURE "${text}" text @ONLY)
  file(WRITE "${folder}/${page}.1" "${text}")
  # Compressed as Debian wants them, without a time stamp; -f replaces the
  # page of an earlier install.
  execute_process(COMMAND "${ROTATION_GZIP}" -9 -n -f "${page}.1" WORKING_DIRECTORY "${folder}"
    RESULT_VARIABLE failed)
  if(failed)
    file(REMOVE "${folder}/${page}.1")
    message(FATAL_ERROR "gzip failed on ${folder}/${page}.1")
  endif()
  # Readable by all, as file(INSTALL) leaves a file, whatever the umask of
  # the user who installs.
  file(CHMOD "${folder}/${page}.1.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  # In the install's own list, as file(INSTALL) puts what it installs.
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${destination}/${page}.1.gz")
endforeach()
# tonvix(1) is the page that tells both programs.
message(STATUS "Installing: ${folder}/tonvix.1.gz")
file(REMOVE "${folder}/tonvix.1.gz")
file(CREATE_LINK tonvale.1.gz "${folder}/tonvix.1.gz" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${destination}/tonvix.1.gz")
