# vqt_add_gresource(<out_var> C_NAME <name> PREFIX <prefix> FILES <alias>=<absolute path> ...)
# Compiles the files into a C source with glib-compile-resources (manual
# registration: call <name>_get_resource() and g_resources_register) and puts
# the generated source's path in <out_var>.
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

function(vqt_add_gresource out_var)
  cmake_parse_arguments(ARG "" "C_NAME;PREFIX" "FILES" ${ARGN})
  set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"${ARG_PREFIX}\">\n")
  set(deps "")
  foreach(entry ${ARG_FILES})
    string(FIND "${entry}" "=" eq)
    string(SUBSTRING "${entry}" 0 ${eq} alias)
    math(EXPR start "${eq} + 1")
    string(SUBSTRING "${entry}" ${start} -1 path)
    string(APPEND xml "    <file alias=\"${alias}\">${path}</file>\n")
    list(APPEND deps "${path}")
  endforeach()
  string(APPEND xml "  </gresource>\n</gresources>\n")
  set(xml_file "${CMAKE_CURRENT_BINARY_DIR}/${ARG_C_NAME}.gresource.xml")
  file(WRITE "${xml_file}.tmp" "${xml}")
  configure_file("${xml_file}.tmp" "${xml_file}" COPYONLY)
  set(c_file "${CMAKE_CURRENT_BINARY_DIR}/${ARG_C_NAME}.gresource.c")
  add_custom_command(
    OUTPUT "${c_file}"
    COMMAND ${GLIB_COMPILE_RESOURCES} --target=${c_file} --generate-source --manual-register
            --c-name ${ARG_C_NAME} ${xml_file}
    DEPENDS "${xml_file}" ${deps}
    COMMENT "Compiling resources ${ARG_C_NAME}"
    VERBATIM)
  set_source_files_properties("${c_file}" PROPERTIES GENERATED TRUE COMPILE_OPTIONS "-w")
  set(${out_var} "${c_file}" PARENT_SCOPE)
endfunction()
