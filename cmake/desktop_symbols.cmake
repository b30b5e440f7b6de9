# cmake -DNM=nm -DMODULE=quenlo-desktop.so -DOUTPUT=file -P desktop_symbols.cmake
# Writes the linker's response file that keeps in the program what of ours the
# desktop module calls (`-u SYMBOL` lines): nothing of the program may call it,
# and a static library's object no one else needs would be left out, or its
# function dropped by --gc-sections.
execute_process(COMMAND ${NM} -D --undefined-only ${MODULE} OUTPUT_VARIABLE listed COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" lines "${listed}")
set(content "")
foreach(line IN LISTS lines)
  # Our namespace, and Asio's templates the module shares with the program.
  if(line MATCHES " U ([^@ ]*(6quenlo|5boost4asio)[^@ ]*)")
    string(APPEND content "-u ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
file(WRITE ${OUTPUT}.new "${content}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUTPUT}.new ${OUTPUT})
