# Checks that every source file includes headers of its own layer or of layers below it, and that the
# core libraries stay free of Qt Widgets.
#
#     cmake -DSOURCE_DIR=<src folder> -P cmake/check_layers.cmake
#
# The layers, lowest first; src/main.cpp (the entry point) stands above them all. A folder of SOURCE_DIR
# that is not a layer is an error too, so a new library gets its place here before it can land.
cmake_policy(VERSION 3.20)

set(LAYERS app printing status server maintenance desktop ui)
# Libraries that must not reach Qt Widgets (headers or link).
set(CORE_LAYERS app printing status server maintenance)
# Qt Widgets headers: the module's own folder and the classes a window or tray would include.
set(WIDGETS_HEADERS QtWidgets QApplication QWidget QMainWindow QDialog QSystemTrayIcon QMenu QMessageBox
    QLabel QPushButton QAction QLayout QVBoxLayout QHBoxLayout QLineEdit QComboBox QCheckBox QTableView
    QTreeView QListView QTabWidget QStyle)

if(NOT SOURCE_DIR)
    message(FATAL_ERROR "check_layers: SOURCE_DIR is not set")
endif()
list(LENGTH LAYERS top)

set(failures "")
file(GLOB folders LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
foreach(folder IN LISTS folders)
    if(IS_DIRECTORY "${SOURCE_DIR}/${folder}" AND NOT folder IN_LIST LAYERS)
        string(APPEND failures "\n  src/${folder}: a folder that is not a layer")
    endif()
endforeach()

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.inc"
     "${SOURCE_DIR}/*.in")
foreach(source IN LISTS sources)
    string(REGEX MATCH "^[^/]+" own "${source}")
    if(own STREQUAL source)
        set(rank ${top})  # a file at the top of src/: the entry point
        set(own "")
    else()
        list(FIND LAYERS "${own}" rank)
        if(rank LESS 0)
            continue()  # reported above with its folder
        endif()
    endif()
    file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" header "${line}")
        string(REGEX MATCH "^[^/]+" first "${header}")
        if(NOT header STREQUAL first)
            list(FIND LAYERS "${first}" included)
            if(included GREATER rank)
                string(APPEND failures "\n  src/${source}: includes ${header}, a layer above its own")
            endif()
        endif()
        if(own IN_LIST CORE_LAYERS AND first IN_LIST WIDGETS_HEADERS)
            string(APPEND failures "\n  src/${source}: includes ${header} (Qt Widgets) in a core library")
        endif()
    endforeach()
endforeach()

foreach(layer IN LISTS CORE_LAYERS)
    set(lists "${SOURCE_DIR}/${layer}/CMakeLists.txt")
    if(EXISTS "${lists}")
        file(STRINGS "${lists}" widgets REGEX "Widgets")
        if(widgets)
            string(APPEND failures "\n  src/${layer}/CMakeLists.txt: links Qt Widgets in a core library")
        endif()
    endif()
endforeach()

if(failures)
    message(FATAL_ERROR "Layering broken (layers from the bottom: ${LAYERS}; src/main.cpp above them):${failures}")
endif()
message(STATUS "Layering holds for ${SOURCE_DIR}")
