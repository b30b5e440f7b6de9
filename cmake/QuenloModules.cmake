# What each library of ours is made of and may use, written into the build
# directory as quenlo-modules.txt: scripts/check-layers holds it against the
# headers the compiler opened (ninja's deps) and the libraries CMake links.
include_guard(GLOBAL)

set_property(GLOBAL PROPERTY QUENLO_MODULES "")

# Called by quenlo_library with its arguments as given.
function(quenlo_record_module name headers deps public_deps)
  set_property(GLOBAL APPEND PROPERTY QUENLO_MODULES ${name})
  set_target_properties(${name} PROPERTIES
    QUENLO_MODULE_HEADERS "${headers}" QUENLO_MODULE_DEPS "${deps}" QUENLO_MODULE_PUBLIC_DEPS "${public_deps}")
endfunction()

# One line per field, "module<TAB>field<TAB>list". The sources and the link
# lists are read at generation, after every target_sources and
# target_link_libraries of any folder.
function(quenlo_write_modules)
  get_property(modules GLOBAL PROPERTY QUENLO_MODULES)
  set(content "root\t\t${PROJECT_SOURCE_DIR}\n")
  foreach(m IN LISTS modules)
    string(APPEND content "${m}\tdir\t$<TARGET_PROPERTY:${m},SOURCE_DIR>\n")
    string(APPEND content "${m}\tsources\t$<TARGET_PROPERTY:${m},SOURCES>\n")
    foreach(field IN ITEMS HEADERS DEPS PUBLIC_DEPS)
      string(TOLOWER ${field} key)
      string(APPEND content "${m}\t${key}\t$<TARGET_PROPERTY:${m},QUENLO_MODULE_${field}>\n")
    endforeach()
    string(APPEND content "${m}\tlinks\t$<TARGET_PROPERTY:${m},LINK_LIBRARIES>\n")
    string(APPEND content "${m}\tinterface_links\t$<TARGET_PROPERTY:${m},INTERFACE_LINK_LIBRARIES>\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/quenlo-modules.txt CONTENT "${content}")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL quenlo_write_modules)
