# Installs the window's component into a scratch prefix and checks what lands there.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(
    COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}" --component app
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
include(GNUInstallDirs)
set(expected
    "${CMAKE_INSTALL_BINDIR}/vantric-utility"
    "${CMAKE_INSTALL_DATADIR}/applications/vantric-utility.desktop"
    "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps/vantric-utility.svg")
foreach(file IN LISTS expected)
    if(NOT EXISTS "${PREFIX}/${file}")
        message(FATAL_ERROR "not installed: ${file}")
    endif()
endforeach()
file(READ "${PREFIX}/${CMAKE_INSTALL_DATADIR}/applications/vantric-utility.desktop" entry)
foreach(line "Exec=vantric-utility" "Icon=vantric-utility" "Type=Application")
    string(FIND "${entry}" "${line}" at)
    if(at LESS 0)
        message(FATAL_ERROR "the desktop entry lacks ${line}")
    endif()
endforeach()
find_program(VALIDATE desktop-file-validate)
if(VALIDATE)
    execute_process(COMMAND "${VALIDATE}"
        "${PREFIX}/${CMAKE_INSTALL_DATADIR}/applications/vantric-utility.desktop"
        RESULT_VARIABLE valid)
    if(NOT valid EQUAL 0)
        message(FATAL_ERROR "desktop-file-validate refused the entry")
    endif()
endif()
