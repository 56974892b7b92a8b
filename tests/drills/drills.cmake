# The drills (tests/drills/*_test.cpp, registered with the other areas) drive a print server in a process
# of its own, which they start, kill and start again: kestrel_drill_server.
add_executable(kestrel_drill_server ${CMAKE_CURRENT_LIST_DIR}/drill_server.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/../support/fake_spooler.cpp)
target_include_directories(kestrel_drill_server PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(kestrel_drill_server PRIVATE kestrel_server kestrel_app)

file(GLOB drill_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
foreach(source ${drill_tests})
    get_filename_component(name ${source} NAME_WE)
    add_dependencies(${name} kestrel_drill_server)
    target_compile_definitions(${name} PRIVATE KESTREL_DRILL_SERVER="$<TARGET_FILE:kestrel_drill_server>")
endforeach()

# HTML converts in the helper beside the program: the drill server gets a copy beside it.
add_custom_command(TARGET kestrel_drill_server POST_BUILD
                   COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:velmo-kestrel-convert>
                           $<TARGET_FILE_DIR:kestrel_drill_server>)
add_dependencies(kestrel_drill_server velmo-kestrel-convert)
