# `cmake --install` into a scratch prefix, as the README says, and the files the program needs there.
# Run as: cmake -DBUILD=<build folder> -DPREFIX=<scratch> -DBASE=<base subfolder> -P install_check.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}" RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install failed (${rc}):\n${out}\n${err}")
endif()
foreach(file bin/velmo-kestrel "${BASE}/test.html" "${BASE}/velmo-print.js")
    if(NOT EXISTS "${PREFIX}/${file}")
        message(FATAL_ERROR "not installed: ${file}")
    endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
