# The programs start without the libraries their readers load only for a file that needs them.
# Run with -DOBJDUMP=... -DPROGRAMS=a;b -DLOADED_LATER=libheif.so.1;libjxl.so.0.7
cmake_minimum_required(VERSION 3.25)
foreach(program IN LISTS PROGRAMS)
    execute_process(COMMAND "${OBJDUMP}" -p "${program}" OUTPUT_VARIABLE dump
                    RESULT_VARIABLE failed)
    if(failed OR NOT dump MATCHES "NEEDED")
        message(FATAL_ERROR "cannot list the libraries of ${program}")
    endif()
    foreach(library IN LISTS LOADED_LATER)
        string(REPLACE "." "\\." pattern "${library}")
        if(dump MATCHES "NEEDED +${pattern}\n")
            message(FATAL_ERROR "${program} links ${library}, which its reader loads itself")
        endif()
    endforeach()
endforeach()
