# The Windows registry binding and the autostart rules written against it must build for Windows: a
# compile check with mingw-w64, like the printing one (whose header-only include folder it shares),
# shown as not run without it.
set(desktop_win32_sources
    ${PROJECT_SOURCE_DIR}/src/desktop/registry.cpp
    ${PROJECT_SOURCE_DIR}/src/desktop/registry_win32.cpp
    ${PROJECT_SOURCE_DIR}/src/desktop/autostart.cpp)
if(KESTREL_MINGW_CXX)
    add_test(NAME desktop.registry_win32_compile
             COMMAND ${KESTREL_MINGW_CXX} -std=c++20 -Wall -Wextra -Wno-unused-parameter -fsyntax-only
                     -DFMT_HEADER_ONLY -I${PROJECT_SOURCE_DIR}/src -I${CMAKE_CURRENT_BINARY_DIR}/mingw-include
                     ${desktop_win32_sources})
else()
    add_test(NAME desktop.registry_win32_compile COMMAND ${CMAKE_COMMAND} -E echo "mingw-w64 is not installed")
    set_tests_properties(desktop.registry_win32_compile PROPERTIES DISABLED TRUE)
endif()
set_tests_properties(desktop.registry_win32_compile PROPERTIES LABELS desktop TIMEOUT 300)
