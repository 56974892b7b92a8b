# The Win32 spooler binding and the Windows logic written against it (printer status, job tracking)
# must build for Windows: a compile check with mingw-w64 (posix threads, for std::mutex) when it is
# installed, shown as not run otherwise. fmt and nlohmann_json are header-only here: their folders are
# linked into a private include folder so no Linux system header reaches the Windows compile.
find_program(KESTREL_MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix)
set(win32_sources
    ${PROJECT_SOURCE_DIR}/src/printing/spooler_win32.cpp
    ${PROJECT_SOURCE_DIR}/src/printing/spooler.cpp
    ${PROJECT_SOURCE_DIR}/src/printing/records.cpp
    ${PROJECT_SOURCE_DIR}/src/status/printer_status.cpp
    ${PROJECT_SOURCE_DIR}/src/status/tracking.cpp
    # the engines' Windows paths: child processes, the RAW spooler job, port reading, dispatch
    ${PROJECT_SOURCE_DIR}/src/printing/child_process_win32.cpp
    ${PROJECT_SOURCE_DIR}/src/printing/run_and_log.cpp
    ${PROJECT_SOURCE_DIR}/src/printing/find_program.cpp
    ${PROJECT_SOURCE_DIR}/src/printing/lp_engine.cpp
    ${PROJECT_SOURCE_DIR}/src/printing/sumatra_engine.cpp
    ${PROJECT_SOURCE_DIR}/src/printing/gdi_settings.cpp
    ${PROJECT_SOURCE_DIR}/src/printing/page_placement.cpp
    ${PROJECT_SOURCE_DIR}/src/printing/network_info.cpp
    ${PROJECT_SOURCE_DIR}/src/printing/network_senders.cpp
    ${PROJECT_SOURCE_DIR}/src/printing/tcp_send.cpp
    ${PROJECT_SOURCE_DIR}/src/printing/dispatch.cpp)
if(KESTREL_MINGW_CXX)
    set(shim ${CMAKE_CURRENT_BINARY_DIR}/mingw-include)
    file(MAKE_DIRECTORY ${shim})
    foreach(lib fmt nlohmann)
        foreach(dir IN ITEMS /usr/include /usr/local/include)
            if(EXISTS ${dir}/${lib} AND NOT EXISTS ${shim}/${lib})
                file(CREATE_LINK ${dir}/${lib} ${shim}/${lib} SYMBOLIC)
            endif()
        endforeach()
    endforeach()
    add_test(NAME printing.spooler_win32_compile
             COMMAND ${KESTREL_MINGW_CXX} -std=c++20 -Wall -Wextra -Wno-unused-parameter -fsyntax-only
                     -DFMT_HEADER_ONLY -I${PROJECT_SOURCE_DIR}/src -I${shim} ${win32_sources})
else()
    add_test(NAME printing.spooler_win32_compile COMMAND ${CMAKE_COMMAND} -E echo "mingw-w64 is not installed")
    set_tests_properties(printing.spooler_win32_compile PROPERTIES DISABLED TRUE)
endif()
set_tests_properties(printing.spooler_win32_compile PROPERTIES LABELS printing TIMEOUT 300)
