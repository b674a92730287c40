# cmake -D table=<name> -D root=<folder> -D files=<a;b;...> -P tools/darwin/embed.cmake
#
# Writes the source of one embedded table as a Mac build makes it, into the current folder
# (embedded_<table>.cpp), for tools/check-darwin --objects. A configure on this machine takes the
# Linux branch of cmake/embed.cmake (ELF section, unprefixed names); this runs the same function's
# Apple branch, so the Mach-O section and the underscore prefix are the real build's own.
set(APPLE TRUE)
# lorn_embed also adds the file to a target; in a script there is none, and only the file counts.
function(target_sources)
endfunction()
function(set_source_files_properties)
endfunction()
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/embed.cmake")
lorn_embed(none "${table}" "${root}" ${files})
