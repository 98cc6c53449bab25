# Run at install time: the manual pages name the README where this very
# install puts it, whatever prefix it was given (--prefix, or the .deb's).
# Set by the caller: ROTATION_SOURCE_DIR, ROTATION_BINARY_DIR, PROJECT_VERSION,
# ROTATION_GZIP, ROTATION_MANDIR, ROTATION_DOCDIR (both relative), and
# ROTATION_WAKE (whether tonwake is built, and its page installed).
set(ROTATION_README "${CMAKE_INSTALL_PREFIX}/${ROTATION_DOCDIR}/README.md")
set(staging "${ROTATION_BINARY_DIR}/man-installed")
file(REMOVE_RECURSE "${staging}")
file(MAKE_DIRECTORY "${staging}")
set(pages)
set(page_names tonvale toncopy toncheck tonlist tonlogin)
if(ROTATION_WAKE)
  list(APPEND page_names tonwake)
endif()
foreach(page IN LISTS page_names)
  configure_file("${ROTATION_SOURCE_DIR}/man/${page}.1.in" "${staging}/${page}.1" @ONLY)
  # Compressed as Debian wants them, without a time stamp.
  execute_process(COMMAND "${ROTATION_GZIP}" -9 -n "${page}.1" WORKING_DIRECTORY "${staging}"
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip failed on ${page}.1")
  endif()
  list(APPEND pages "${staging}/${page}.1.gz")
endforeach()
# tonvix(1) is the page that tells both programs.
file(CREATE_LINK tonvale.1.gz "${staging}/tonvix.1.gz" SYMBOLIC)
file(INSTALL ${pages} "${staging}/tonvix.1.gz"
  DESTINATION "${CMAKE_INSTALL_PREFIX}/${ROTATION_MANDIR}/man1")
