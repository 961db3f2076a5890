# The command-line tool runs without the toolkit: no library it loads at start-up, directly or
# through another, is a Qt one. Run with -DPROGRAM=...
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ldd "${PROGRAM}" OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed OR NOT listing MATCHES "libc\\.so")
    message(FATAL_ERROR "cannot list the libraries of ${PROGRAM}")
endif()
string(REGEX MATCHALL "libQt[^ \t\n]*" qt "${listing}")
if(qt)
    list(REMOVE_DUPLICATES qt)
    message(FATAL_ERROR "${PROGRAM} loads Qt: ${qt}")
endif()
