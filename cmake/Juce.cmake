# JUCE's GUI modules from Debian's module sources, compiled once per flavour into one static library,
# without audio, network (curl) or web browser. Only the updater's window code links it.
set(UPDATER_JUCE_MODULES_DIR "/usr/share/juce/modules" CACHE PATH "Folder of the JUCE module sources")
set(UPDATER_JUCE_MODULES juce_core juce_events juce_data_structures juce_graphics juce_gui_basics)

set(juce_sources)
set(juce_available)
foreach(module IN LISTS UPDATER_JUCE_MODULES)
    if(NOT EXISTS "${UPDATER_JUCE_MODULES_DIR}/${module}/${module}.cpp")
        message(FATAL_ERROR "JUCE module ${module} not found in ${UPDATER_JUCE_MODULES_DIR}: "
                            "install juce-modules-source (scripts/setup)")
    endif()
    list(APPEND juce_sources "${UPDATER_JUCE_MODULES_DIR}/${module}/${module}.cpp")
    list(APPEND juce_available "JUCE_MODULE_AVAILABLE_${module}=1")
endforeach()

pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
# Debian's module sources use the system's zlib, libpng and libjpeg instead of their bundled copies.
pkg_check_modules(JUCE_IMAGE_LIBS REQUIRED IMPORTED_TARGET zlib libpng libjpeg)

add_library(juce_gui STATIC ${juce_sources})
add_library(Kovalen::juce_gui ALIAS juce_gui)
# SYSTEM: JUCE's headers must not trip our warnings; its own sources are compiled with warnings off.
target_include_directories(juce_gui SYSTEM PUBLIC "${UPDATER_JUCE_MODULES_DIR}")
target_compile_options(juce_gui PRIVATE -w)
target_compile_definitions(juce_gui PUBLIC
    ${juce_available}
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    JUCE_STANDALONE_APPLICATION=1
    JUCE_USE_CURL=0
    JUCE_WEB_BROWSER=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_CHECK_MEMORY_LEAKS=0
    # lets tests run the message loop for a while (MessageManager::runDispatchLoopUntil)
    JUCE_MODAL_LOOPS_PERMITTED=1)
# X11 and its extensions are loaded at run time by JUCE itself; only their headers are needed here.
target_link_libraries(juce_gui PUBLIC PkgConfig::FREETYPE PkgConfig::JUCE_IMAGE_LIBS Threads::Threads ${CMAKE_DL_LIBS} rt)
