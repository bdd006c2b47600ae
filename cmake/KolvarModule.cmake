# kolvar_add_module(NAME SOURCES...) builds NAME.so, a loadable layer whose
# only exported symbol is kolvar_init_module, into the module directory. It
# installs with the "modules" component unless KOLVAR_MODULE_COMPONENT
# names another (a layer with dependencies of its own gets a package of its own).
function(kolvar_add_module name)
  if(NOT KOLVAR_MODULE_COMPONENT)
    set(KOLVAR_MODULE_COMPONENT modules)
  endif()
  add_library(${name}_module MODULE ${ARGN})
  set_target_properties(${name}_module PROPERTIES
    OUTPUT_NAME ${name}
    PREFIX ""
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${KOLVAR_MODULE_OUTPUT_DIR}
    # No library search path: the host that loads a layer has loaded
    # libkolvar_host already, and the layer's other libraries are the
    # system's. A path would only make the loader look for them (and its
    # hardware-capability subdirectories) there first, on every run.
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "")
  target_link_libraries(${name}_module PRIVATE kolvar_host)
  # Calls into the host go through its GOT entry directly, not a PLT stub:
  # one jump less on every call a layer passes on.
  target_compile_options(${name}_module PRIVATE -fno-plt)
  target_link_options(${name}_module PRIVATE -Wl,--no-undefined)
  install(TARGETS ${name}_module LIBRARY DESTINATION ${KOLVAR_MODULE_INSTALL_DIR}
    COMPONENT ${KOLVAR_MODULE_COMPONENT})
endfunction()
