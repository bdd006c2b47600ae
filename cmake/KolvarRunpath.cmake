# kolvar_runpath(TARGET INSTALLED BUILT): the library search path of a
# program or layer, relative to where it lies: INSTALLED leads from its
# installed place to the installed libkolvar_host, BUILT from its place in
# the build tree to the build's. One path, valid in both trees, is linked in
# and never rewritten at install: a path rewritten at install is linked
# with a trailing empty entry, which the loader takes for the current
# directory (every library looked up there first, on every run).
# The installed tree's entry comes first: there it finds every library at
# once, while the build tree pays one look at a directory it lacks.
function(kolvar_runpath target installed built)
  if(built STREQUAL ".")
    set(built_entry "$ORIGIN")
  else()
    set(built_entry "$ORIGIN/${built}")
  endif()
  set_target_properties(${target} PROPERTIES
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN/${installed};${built_entry}")
endfunction()
