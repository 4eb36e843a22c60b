# Writes OUTPUT, a dynamic list for the linker (--dynamic-list): the names
# that the shared object MODULE leaves undefined, for an executable that
# opens it. The executable then exports only what the module binds to, not
# every symbol it defines: the loader's symbol table, hash and look-ups at
# every start stay small. Names the executable does not define (those of
# the C library, GTK) are listed too and export nothing.
# Usage: cmake -DNM=nm -DMODULE=file.so -DOUTPUT=list -P dynamic_list.cmake
execute_process(COMMAND ${NM} -D --undefined-only --format=posix ${MODULE}
  OUTPUT_VARIABLE undefined RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} cannot read ${MODULE}")
endif()
string(REPLACE "\n" ";" lines "${undefined}")
set(names)
foreach(line ${lines})
  # "name[@version] U", as nm writes it
  string(REGEX MATCH "^[^ @]+" name "${line}")
  if(name)
    list(APPEND names "${name}")
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
set(out "{\n")
foreach(name ${names})
  string(APPEND out "  ${name};\n")
endforeach()
string(APPEND out "};\n")
file(WRITE ${OUTPUT}.tmp "${out}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
