# The drills (tests/drills/*_test.cpp, registered with the other areas) drive a print server in a process
# of its own, which they start, kill and start again: kestrel_drill_server.
add_executable(kestrel_drill_server ${CMAKE_CURRENT_LIST_DIR}/drill_server.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/../support/fake_spooler.cpp)
target_include_directories(kestrel_drill_server PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(kestrel_drill_server PRIVATE kestrel_server kestrel_app)

# The drill server and the WebSocket client of drill_support.h, compiled once for all the drills.
add_library(kestrel_drill_support STATIC ${CMAKE_CURRENT_LIST_DIR}/drill_support.cpp)
target_link_libraries(kestrel_drill_support PUBLIC kestrel_test_support)
target_compile_definitions(kestrel_drill_support PRIVATE KESTREL_DRILL_SERVER="$<TARGET_FILE:kestrel_drill_server>")
kestrel_reuse_precompiled(kestrel_drill_support kestrel_test_support)
add_dependencies(kestrel_drill_support kestrel_drill_server)

file(GLOB drill_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
foreach(source ${drill_tests})
    get_filename_component(name ${source} NAME_WE)
    target_link_libraries(${name} PRIVATE kestrel_drill_support)
endforeach()

# HTML converts in the helper beside the program: the drill server gets a copy beside it.
add_custom_command(TARGET kestrel_drill_server POST_BUILD
                   COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:velmo-kestrel-convert>
                           $<TARGET_FILE_DIR:kestrel_drill_server>)
add_dependencies(kestrel_drill_server velmo-kestrel-convert)
