# Shared build helpers.
#
# Every folder under src/ is one static library; its sources are the .cpp files in the folder.
# Files ending in _win32.cpp are the Windows bindings and only join a Windows build.

# Where the installed program keeps its base folder, relative to the install prefix.
set(KESTREL_BASE_SUBDIR "share/velmo-kestrel")

# Precompiled headers: the standard, fmt, JSON and Qt Core headers most sources include, and Asio and
# Beast for the server and the tests. Parsing them is about half of a typical compile here, so each
# library parses them once, and every test reuses the test support library's copy.
option(KESTREL_PCH "Precompile the common headers" ON)
set(KESTREL_PCH_CORE <algorithm> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex>
    <optional> <stdexcept> <string> <string_view> <utility> <vector> <fmt/format.h> <nlohmann/json.hpp>
    <QByteArray> <QString>)
set(KESTREL_PCH_NET <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
    <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp> <boost/beast/core.hpp>
    <boost/beast/http.hpp> <boost/beast/websocket.hpp>)

# kestrel_precompile(TARGET HEADERS...): adds HEADERS to the target's precompiled header.
function(kestrel_precompile target)
    if(KESTREL_PCH AND NOT CMAKE_CROSSCOMPILING)
        target_precompile_headers(${target} PRIVATE ${ARGN})
    endif()
endfunction()

# kestrel_reuse_precompiled(TARGET FROM): TARGET compiles with FROM's precompiled header.
function(kestrel_reuse_precompiled target from)
    if(KESTREL_PCH AND NOT CMAKE_CROSSCOMPILING)
        target_precompile_headers(${target} REUSE_FROM ${from})
    endif()
endfunction()

function(kestrel_add_library name folder)
    file(GLOB sources CONFIGURE_DEPENDS "${folder}/*.cpp")
    list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
    if(NOT WIN32)
        list(FILTER sources EXCLUDE REGEX "_win32\\.cpp$")
    endif()
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_compile_features(${name} PUBLIC cxx_std_20)
    kestrel_precompile(${name} ${KESTREL_PCH_CORE})
endfunction()

# One test executable per file tests/<area>/<module>_test.cpp, linked against every library (and the
# libraries named after the area).
function(kestrel_add_tests area)
    file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${area}/*_test.cpp")
    foreach(test_source ${tests})
        get_filename_component(test_name ${test_source} NAME_WE)
        add_executable(${test_name} ${test_source})
        target_link_libraries(${test_name} PRIVATE kestrel_test_support ${ARGN})
        kestrel_reuse_precompiled(${test_name} kestrel_test_support)
        add_test(NAME ${area}.${test_name} COMMAND ${test_name})
        set_tests_properties(${area}.${test_name} PROPERTIES LABELS ${area} TIMEOUT 600)
    endforeach()
endfunction()

# The same for QtTest executables (widgets): each file has its own QTEST_MAIN and runs offscreen.
function(kestrel_add_qt_tests area)
    file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${area}/*_qtest.cpp")
    foreach(test_source ${tests})
        get_filename_component(test_name ${test_source} NAME_WE)
        add_executable(${test_name} ${test_source})
        set_target_properties(${test_name} PROPERTIES AUTOMOC ON)
        target_link_libraries(${test_name} PRIVATE kestrel_test_support ${ARGN} Qt6::Test)
        kestrel_reuse_precompiled(${test_name} kestrel_test_support)
        add_test(NAME ${area}.${test_name} COMMAND ${test_name})
        set_tests_properties(${area}.${test_name} PROPERTIES LABELS ${area} TIMEOUT 600
                             ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
    endforeach()
endfunction()
