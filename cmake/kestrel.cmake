# Shared build helpers.
#
# Every folder under src/ is one static library; its sources are the .cpp files in the folder.
# Files ending in _win32.cpp are the Windows bindings and only join a Windows build.

# Where the installed program keeps its base folder, relative to the install prefix.
set(KESTREL_BASE_SUBDIR "share/velmo-kestrel")

function(kestrel_add_library name folder)
    file(GLOB sources CONFIGURE_DEPENDS "${folder}/*.cpp")
    list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
    if(NOT WIN32)
        list(FILTER sources EXCLUDE REGEX "_win32\\.cpp$")
    endif()
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_compile_features(${name} PUBLIC cxx_std_20)
endfunction()

# One test executable per file tests/<area>/<module>_test.cpp, linked against every library (and the
# libraries named after the area).
function(kestrel_add_tests area)
    file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${area}/*_test.cpp")
    foreach(test_source ${tests})
        get_filename_component(test_name ${test_source} NAME_WE)
        add_executable(${test_name} ${test_source})
        target_link_libraries(${test_name} PRIVATE kestrel_test_support ${ARGN})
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
        add_test(NAME ${area}.${test_name} COMMAND ${test_name})
        set_tests_properties(${area}.${test_name} PROPERTIES LABELS ${area} TIMEOUT 600
                             ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
    endforeach()
endfunction()
