# cmake -DFILE=<elf> -P remove-rpath.cmake: drops the run path of an installed ELF file.
file(RPATH_REMOVE FILE "${FILE}")
