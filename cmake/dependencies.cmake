# The libraries the companions may link, each declared by one call of
# rotation_dependency() in the top CMakeLists.txt:
#
#   rotation_dependency(NAME PKG MIN_VERSION FOR "what it gives"
#                       DEBIAN debian-dev-package [LINUX])
#
# where FOR ends the sentence "Without it, this build has no ...".
# declares the cache variable ROTATION_WITH_<NAME>: AUTO (used when found),
# ON (required: configure fails without PKG >= MIN_VERSION) or OFF (not
# used); left empty it follows ROTATION_WITH, so -DROTATION_WITH=ON requires
# every library at once (the .deb's build, CI) and -DROTATION_WITH=OFF
# builds with none. After the call, ROTATION_<NAME>_FOUND tells whether the
# build links it, as the imported target PkgConfig::ROTATION_<NAME>. LINUX
# marks a library whose work the Windows programs get from Windows itself:
# there it is not sought and not listed. The static tarball and the Windows
# programs link none: there AUTO is OFF, and ON is an error.
#
# Configure says of each what the build is built with or without, and the
# list is kept in the global property ROTATION_WITHOUT for the package's
# check (a .deb never loses a feature unless it was turned OFF).

set(ROTATION_WITH AUTO CACHE STRING
  "Default of every ROTATION_WITH_<LIBRARY> left empty: AUTO, ON or OFF")
set_property(CACHE ROTATION_WITH PROPERTY STRINGS AUTO ON OFF)
if(NOT ROTATION_WITH MATCHES "^(AUTO|ON|OFF)$")
  message(FATAL_ERROR "ROTATION_WITH is \"${ROTATION_WITH}\": AUTO, ON or OFF")
endif()

function(rotation_dependency name package min_version)
  cmake_parse_arguments(PARSE_ARGV 3 arg "LINUX" "FOR;DEBIAN" "")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_FOR OR NOT arg_DEBIAN)
    message(FATAL_ERROR "rotation_dependency(${name} ...): "
      "rotation_dependency(NAME PKG MIN_VERSION FOR \"feature\" DEBIAN package [LINUX])")
  endif()
  if(WIN32 AND arg_LINUX)
    set(ROTATION_${name}_FOUND FALSE PARENT_SCOPE)
    return()
  endif()
  set(variable ROTATION_WITH_${name})
  set(${variable} "" CACHE STRING
    "${package} >= ${min_version}, without which this build has no ${arg_FOR}: AUTO, ON, OFF; empty: as ROTATION_WITH")
  set_property(CACHE ${variable} PROPERTY STRINGS "" AUTO ON OFF)
  set(wanted "${${variable}}")
  set(chosen_by ${variable})
  if(wanted STREQUAL "")
    set(wanted "${ROTATION_WITH}")
    set(chosen_by ROTATION_WITH)
  endif()
  if(NOT wanted MATCHES "^(AUTO|ON|OFF)$")
    message(FATAL_ERROR "${variable} is \"${wanted}\": AUTO, ON or OFF (or empty)")
  endif()

  # Named as its users know it: libsndfile, whose pkg-config name is sndfile.
  set(library ${package})
  if(NOT library MATCHES "^lib")
    set(library lib${library})
  endif()
  set(found FALSE)
  set(why "")
  if(wanted STREQUAL "OFF")
    set(why "${chosen_by} is OFF")
  elseif(WIN32 OR ROTATION_STATIC)
    # None of the libraries comes as a static one that links without the
    # rest of a desktop.
    if(WIN32)
      set(why "the Windows programs link no library")
    else()
      set(why "the static programs link no library")
    endif()
    if(wanted STREQUAL "ON")
      message(FATAL_ERROR "${chosen_by} is ON, but ${why}")
    endif()
  else()
    find_package(PkgConfig QUIET)
    if(PkgConfig_FOUND)
      pkg_check_modules(ROTATION_${name} QUIET IMPORTED_TARGET "${package}>=${min_version}")
    endif()
    if(ROTATION_${name}_FOUND)
      set(found TRUE)
    else()
      if(PkgConfig_FOUND)
        set(why "${package} >= ${min_version} not found through pkg-config (Debian: ${arg_DEBIAN})")
      else()
        # Every library is found through pkg-config: without it none is,
        # installed or not, and its own package is what is missing first.
        string(CONCAT why "pkg-config, through which ${package} >= ${min_version} is found, is not "
          "installed (Debian: pkg-config, and ${arg_DEBIAN} for the library itself)")
      endif()
      if(wanted STREQUAL "ON")
        message(FATAL_ERROR "${chosen_by} is ON, but ${why}")
      endif()
    endif()
  endif()

  if(found)
    message(STATUS "With ${library} ${ROTATION_${name}_VERSION}: ${arg_FOR}")
  else()
    if(wanted STREQUAL "AUTO" AND NOT WIN32 AND NOT ROTATION_STATIC)
      # Found nowhere, and nobody said whether it was wanted: loud, since
      # the build then lacks what its users may expect.
      message(WARNING "Without ${library}, this build has no ${arg_FOR} (${why}; "
        "-D${variable}=ON makes it required)")
    else()
      message(STATUS "Without ${library}, this build has no ${arg_FOR} (${why})")
    endif()
    if(NOT wanted STREQUAL "OFF")
      set_property(GLOBAL APPEND PROPERTY ROTATION_WITHOUT "${library} (no ${arg_FOR})")
    endif()
  endif()
  set(ROTATION_${name}_FOUND ${found} PARENT_SCOPE)
endfunction()
