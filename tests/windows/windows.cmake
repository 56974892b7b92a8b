# The Windows build, checked here with mingw-w64 (posix threads, for std::mutex):
#
# - windows.compile_<folder>: every source of every library folder and the entry points (the program's
#   and the conversion helper's) compiles for Windows (-fsyntax-only). Boost, curl, OpenSSL, SQLite,
#   nlohmann, fmt and Qt are header-only for a syntax check, so the Linux packages' headers serve; they
#   are linked into a private include folder so no other Linux system header reaches the Windows compile.
# - windows.wine_spooler_test: the spooler binding and the Windows logic over it (listing, status, raw
#   printing, following and cancelling jobs, GDI pages, the registry's port entries and autostart values,
#   sockets, the crash log) linked for real into a GoogleTest program and run under Wine against this machine's CUPS.
#
# Without mingw-w64 the checks show as not run; without Wine the Wine test skips.
find_program(KESTREL_MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix)
if(NOT KESTREL_MINGW_CXX)
    add_test(NAME windows.compile COMMAND ${CMAKE_COMMAND} -E echo "mingw-w64 is not installed")
    set_tests_properties(windows.compile PROPERTIES DISABLED TRUE LABELS windows)
    return()
endif()

set(win_shim ${CMAKE_CURRENT_BINARY_DIR}/mingw-include)
file(MAKE_DIRECTORY ${win_shim}/openssl)
foreach(lib fmt nlohmann boost sqlite3.h sqlite3ext.h)
    if(EXISTS /usr/include/${lib} AND NOT EXISTS ${win_shim}/${lib})
        file(CREATE_LINK /usr/include/${lib} ${win_shim}/${lib} SYMBOLIC)
    endif()
endforeach()
# curl and OpenSSL keep part of their headers in the multiarch folder.
foreach(dir IN ITEMS /usr/include/x86_64-linux-gnu/curl /usr/include/curl)
    if(EXISTS ${dir} AND NOT EXISTS ${win_shim}/curl)
        file(CREATE_LINK ${dir} ${win_shim}/curl SYMBOLIC)
    endif()
endforeach()
file(GLOB openssl_headers /usr/include/openssl/*.h /usr/include/x86_64-linux-gnu/openssl/*.h)
foreach(header ${openssl_headers})
    get_filename_component(name ${header} NAME)
    if(NOT EXISTS ${win_shim}/openssl/${name})
        file(CREATE_LINK ${header} ${win_shim}/openssl/${name} SYMBOLIC)
    endif()
endforeach()
set(win_qt_includes)
foreach(module Core Gui Network Pdf Widgets)
    set(qt_dir ${Qt6_DIR}/../../../../include/x86_64-linux-gnu/qt6)
    foreach(candidate /usr/include/x86_64-linux-gnu/qt6 ${qt_dir})
        if(EXISTS ${candidate}/Qt${module} AND NOT EXISTS ${win_shim}/Qt${module})
            file(CREATE_LINK ${candidate}/Qt${module} ${win_shim}/Qt${module} SYMBOLIC)
        endif()
    endforeach()
    list(APPEND win_qt_includes -I${win_shim}/Qt${module})
endforeach()
# The build settings header as the Linux build makes it.
set(win_generated ${PROJECT_BINARY_DIR}/src/app/generated)

set(win_flags -std=c++20 -Wall -Wextra -Wno-unused-parameter -DFMT_HEADER_ONLY -DQT_NO_KEYWORDS
              -DBOOST_ASIO_NO_DEPRECATED -DBOOST_BEAST_USE_STD_STRING_VIEW -D_WIN32_WINNT=0x0A00
              "-DKESTREL_SOURCE_DIR=\"${PROJECT_SOURCE_DIR}\"" "-DKESTREL_BASE_SUBDIR=\"${KESTREL_BASE_SUBDIR}\""
              -I${PROJECT_SOURCE_DIR}/src -I${win_generated} -I${win_shim})

# Syntax checks by folder, so CTest runs them side by side.
file(GLOB win_folders LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/src/*)
foreach(folder ${win_folders})
    if(NOT IS_DIRECTORY ${folder})
        continue()
    endif()
    get_filename_component(name ${folder} NAME)
    file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
    if(NOT sources)
        continue()
    endif()
    # Eight files a test at most, so a large folder is checked in parts side by side.
    list(LENGTH sources count)
    set(part 1)
    foreach(first RANGE 0 ${count} 8)
        if(first EQUAL count)
            break()
        endif()
        list(SUBLIST sources ${first} 8 chunk)
        set(test_name windows.compile_${name})
        if(count GREATER 8)
            set(test_name windows.compile_${name}_${part})
        endif()
        add_test(NAME ${test_name} COMMAND ${KESTREL_MINGW_CXX} ${win_flags} ${win_qt_includes} -fsyntax-only ${chunk})
        set_tests_properties(${test_name} PROPERTIES LABELS windows TIMEOUT 1200)
        math(EXPR part "${part} + 1")
    endforeach()
endforeach()
add_test(NAME windows.compile_main
         COMMAND ${KESTREL_MINGW_CXX} ${win_flags} ${win_qt_includes} -fsyntax-only ${PROJECT_SOURCE_DIR}/src/main.cpp
                 ${PROJECT_SOURCE_DIR}/src/convert_main.cpp)
set_tests_properties(windows.compile_main PROPERTIES LABELS windows TIMEOUT 1200)

# The Wine test program: GoogleTest from its source package, the Qt-free Windows code of the program.
set(gtest_root /usr/src/googletest/googletest)
if(NOT EXISTS ${gtest_root}/src/gtest-all.cc)
    return()
endif()
set(wine_sources
    ${PROJECT_SOURCE_DIR}/src/app/fsutil.cpp
    ${PROJECT_SOURCE_DIR}/src/app/jsonfmt.cpp
    ${PROJECT_SOURCE_DIR}/src/app/logging.cpp
    ${PROJECT_SOURCE_DIR}/src/app/platform.cpp
    ${PROJECT_SOURCE_DIR}/src/app/traced_error.cpp
    ${PROJECT_SOURCE_DIR}/src/printing/child_process_win32.cpp
    ${PROJECT_SOURCE_DIR}/src/printing/find_program.cpp
    ${PROJECT_SOURCE_DIR}/src/printing/gdi_settings.cpp
    ${PROJECT_SOURCE_DIR}/src/printing/ipp.cpp
    ${PROJECT_SOURCE_DIR}/src/printing/lp_engine.cpp
    ${PROJECT_SOURCE_DIR}/src/printing/network_info.cpp
    ${PROJECT_SOURCE_DIR}/src/printing/network_senders.cpp
    ${PROJECT_SOURCE_DIR}/src/printing/page_placement.cpp
    ${PROJECT_SOURCE_DIR}/src/printing/page_text.cpp
    ${PROJECT_SOURCE_DIR}/src/printing/records.cpp
    ${PROJECT_SOURCE_DIR}/src/printing/run_and_log.cpp
    ${PROJECT_SOURCE_DIR}/src/printing/spooler.cpp
    ${PROJECT_SOURCE_DIR}/src/printing/spooler_win32.cpp
    ${PROJECT_SOURCE_DIR}/src/printing/tcp_send.cpp
    ${PROJECT_SOURCE_DIR}/src/status/printer_status.cpp
    ${PROJECT_SOURCE_DIR}/src/status/cups_outcome.cpp
    ${PROJECT_SOURCE_DIR}/src/status/tracking.cpp
    ${PROJECT_SOURCE_DIR}/src/maintenance/crash_win32.cpp
    ${PROJECT_SOURCE_DIR}/src/desktop/registry.cpp
    ${PROJECT_SOURCE_DIR}/src/desktop/registry_win32.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/windows/no_http_transport.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/windows/wine_spooler_test.cpp
    ${gtest_root}/src/gtest-all.cc)
set(wine_dir ${CMAKE_CURRENT_BINARY_DIR}/wine)
set(wine_objects)
foreach(source ${wine_sources})
    get_filename_component(stem ${source} NAME_WE)
    set(object ${wine_dir}/${stem}.o)
    add_custom_command(OUTPUT ${object}
                       COMMAND ${KESTREL_MINGW_CXX} ${win_flags} -O1 -w -I${gtest_root}/include -I${gtest_root}
                               -MD -MF ${object}.d -c ${source} -o ${object}
                       DEPENDS ${source} DEPFILE ${object}.d
                       COMMENT "mingw-w64: ${stem}.cpp" VERBATIM)
    list(APPEND wine_objects ${object})
endforeach()
set(wine_exe ${wine_dir}/kestrel_wine_test.exe)
add_custom_command(OUTPUT ${wine_exe}
                   COMMAND ${KESTREL_MINGW_CXX} -static -o ${wine_exe} ${wine_objects} -lwinspool -lgdi32 -lws2_32
                   DEPENDS ${wine_objects} COMMENT "mingw-w64: linking kestrel_wine_test.exe" VERBATIM)
add_custom_target(kestrel_wine_test ALL DEPENDS ${wine_exe})

add_test(NAME windows.wine_spooler_test
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/run_wine_test.sh ${wine_exe}
                 ${CMAKE_CURRENT_SOURCE_DIR}/fixtures)
set_tests_properties(windows.wine_spooler_test PROPERTIES LABELS windows TIMEOUT 600 SKIP_RETURN_CODE 77
                     RESOURCE_LOCK cups_wine)
