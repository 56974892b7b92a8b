# The Windows crash log and the error traces must build for Windows: a compile check with mingw-w64,
# like the printing one (whose header-only include folder it shares), shown as not run without it.
set(maintenance_win32_sources
    ${PROJECT_SOURCE_DIR}/src/app/traced_error.cpp
    ${PROJECT_SOURCE_DIR}/src/maintenance/crash_win32.cpp
    ${PROJECT_SOURCE_DIR}/src/maintenance/error_trace.cpp)
if(KESTREL_MINGW_CXX)
    add_test(NAME maintenance.crash_win32_compile
             COMMAND ${KESTREL_MINGW_CXX} -std=c++20 -Wall -Wextra -Wno-unused-parameter -fsyntax-only
                     -DFMT_HEADER_ONLY -I${PROJECT_SOURCE_DIR}/src -I${CMAKE_CURRENT_BINARY_DIR}/mingw-include
                     ${maintenance_win32_sources})
else()
    add_test(NAME maintenance.crash_win32_compile COMMAND ${CMAKE_COMMAND} -E echo "mingw-w64 is not installed")
    set_tests_properties(maintenance.crash_win32_compile PROPERTIES DISABLED TRUE)
endif()
set_tests_properties(maintenance.crash_win32_compile PROPERTIES LABELS maintenance TIMEOUT 300)
