# The data-folder lock's Windows half must build for Windows: a compile check with mingw-w64 (it uses the
# printing check's header-only include folder), shown as not run without it.
if(KESTREL_MINGW_CXX)
    add_test(NAME app.instance_lock_win32_compile
             COMMAND ${KESTREL_MINGW_CXX} -std=c++20 -Wall -Wextra -Wno-unused-parameter -fsyntax-only
                     -DFMT_HEADER_ONLY -I${PROJECT_SOURCE_DIR}/src -I${CMAKE_CURRENT_BINARY_DIR}/mingw-include
                     ${PROJECT_SOURCE_DIR}/src/app/instance_lock.cpp)
else()
    add_test(NAME app.instance_lock_win32_compile COMMAND ${CMAKE_COMMAND} -E echo "mingw-w64 is not installed")
    set_tests_properties(app.instance_lock_win32_compile PROPERTIES DISABLED TRUE)
endif()
set_tests_properties(app.instance_lock_win32_compile PROPERTIES LABELS app TIMEOUT 300)
