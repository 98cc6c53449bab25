# The warnings the project's own code is held to, carried by one INTERFACE
# target that the project's targets link and nothing else does: GoogleTest,
# built from its sources for Windows, keeps its own flags. Where a flag is
# GCC's alone (-Wlogical-op, -Wuseless-cast) only GCC gets it. Warnings are
# errors only where the project asks (its presets, CI): a distribution's
# newer compiler may warn of more, and must still build.
add_library(rotation_warnings INTERFACE)
target_compile_options(rotation_warnings INTERFACE
  -Wall -Wextra -Wpedantic
  -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast -Wnull-dereference
  $<$<CXX_COMPILER_ID:GNU>:-Wlogical-op -Wuseless-cast>
  $<$<BOOL:${ROTATION_WERROR}>:-Werror>)

# Every target built from the project's sources in `directory` links the
# warnings; called once per directory of the project, after its targets.
function(rotation_warn_targets_of directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_link_libraries(${target} PRIVATE rotation_warnings)
    endif()
  endforeach()
endfunction()
