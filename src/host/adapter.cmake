# The desktop adapter linked into the executable: GTK 3 + WebKitGTK windows
# showing the embedded page, X11 services, the tray through AppIndicator,
# the capsule in a Wayland desktop's overlay layer through gtk-layer-shell.
pkg_check_modules(DESKTOP REQUIRED IMPORTED_TARGET
  gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 x11 xi
  atspi-2 xtst xres gtk-layer-shell-0)
# A Wayland connection of its own beside the toolkit's X11 one: the
# compositor's data-control, virtual-keyboard and window-list protocols, whose client code
# wayland-scanner writes from the XML kept with the adapter.
pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client xkbcommon)
find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)
set(QUORVEL_PROTOCOLS_OUT ${CMAKE_CURRENT_BINARY_DIR}/wayland-protocols)
set(QUORVEL_PROTOCOL_SOURCES)
foreach(protocol wlr-data-control-unstable-v1 virtual-keyboard-unstable-v1
                 wlr-foreign-toplevel-management-unstable-v1)
  set(xml ${CMAKE_CURRENT_LIST_DIR}/../platform/linux/protocols/${protocol}.xml)
  add_custom_command(
    OUTPUT ${QUORVEL_PROTOCOLS_OUT}/${protocol}-client-protocol.h ${QUORVEL_PROTOCOLS_OUT}/${protocol}-protocol.c
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QUORVEL_PROTOCOLS_OUT}
    COMMAND ${WAYLAND_SCANNER} client-header ${xml} ${QUORVEL_PROTOCOLS_OUT}/${protocol}-client-protocol.h
    COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${QUORVEL_PROTOCOLS_OUT}/${protocol}-protocol.c
    DEPENDS ${xml})
  list(APPEND QUORVEL_PROTOCOL_SOURCES ${QUORVEL_PROTOCOLS_OUT}/${protocol}-client-protocol.h
       ${QUORVEL_PROTOCOLS_OUT}/${protocol}-protocol.c)
endforeach()
# Generated C, built without the project's C++ warnings.
add_library(quorvel_wayland_protocols OBJECT ${QUORVEL_PROTOCOL_SOURCES})
target_link_libraries(quorvel_wayland_protocols PRIVATE PkgConfig::WAYLAND_CLIENT)

add_library(quorvel_host_adapter STATIC
  ${CMAKE_CURRENT_LIST_DIR}/gtk/app.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gtk/bridge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gtk/builder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gtk/overlay_layer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gtk/shortcuts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gtk/portal_shortcuts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gtk/single_instance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gtk/task_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gtk/tray.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gtk/window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/linux/accessibility_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/linux/chords.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/linux/desktop_services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/linux/key_codes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/linux/key_injectors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/linux/kwin_windows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/linux/linux_platform.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/linux/native_roads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/linux/portal_keyboard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/linux/private_bus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/linux/target_facts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/linux/wayland_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/linux/wayland_keyboard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/linux/wayland_parts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/linux/x11_selections.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/linux/x11_windows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../audio/pulse/default_host.cpp
  $<TARGET_OBJECTS:quorvel_audio_pulse>
  $<TARGET_OBJECTS:quorvel_wayland_protocols>)
target_link_libraries(quorvel_host_adapter PUBLIC quorvel_core PkgConfig::DESKTOP PkgConfig::PULSE
                      PkgConfig::WAYLAND_CLIENT)
target_include_directories(quorvel_host_adapter PRIVATE ${QUORVEL_PROTOCOLS_OUT})
target_compile_options(quorvel_host_adapter PRIVATE ${QUORVEL_WARNINGS})
include(GNUInstallDirs)
file(RELATIVE_PATH QUORVEL_BINDIR_FROM_APP ${CMAKE_INSTALL_FULL_LIBEXECDIR}/quorvel ${CMAKE_INSTALL_FULL_BINDIR})
target_compile_definitions(quorvel_host_adapter PRIVATE QUORVEL_BINDIR_FROM_APP="${QUORVEL_BINDIR_FROM_APP}")

# The page, built once, and the tables of embedded files.
include(${CMAKE_CURRENT_LIST_DIR}/../manifest/page.cmake)

add_executable(quorvel-app ${CMAKE_CURRENT_LIST_DIR}/../main.cpp)
# The core calls host::make_builder and manifest::embedded_assets, which the
# adapter and the generated tables define.
target_link_libraries(quorvel-app PRIVATE "$<LINK_GROUP:RESCAN,quorvel_core,quorvel_host_adapter,quorvel_page_assets>")

include(GNUInstallDirs)
# What users start: it hands a second launch over without loading the
# toolkit, and otherwise becomes the application above.
pkg_check_modules(LAUNCHER_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
add_executable(quorvel
  ${CMAKE_CURRENT_LIST_DIR}/../launcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gtk/single_instance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../support/log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../support/threads.cpp)
target_include_directories(quorvel PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src/generated)
target_link_libraries(quorvel PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads PkgConfig::LAUNCHER_GLIB)
target_link_options(quorvel PRIVATE -Wl,--as-needed)
target_compile_options(quorvel PRIVATE ${QUORVEL_WARNINGS})
file(RELATIVE_PATH QUORVEL_APP_FROM_BINDIR ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBEXECDIR}/quorvel)
target_compile_definitions(quorvel PRIVATE QUORVEL_APP_NAME="quorvel-app"
                           QUORVEL_APP_FROM_BINDIR="${QUORVEL_APP_FROM_BINDIR}")
# Building what users start builds everything its install rules put in the
# prefix with it: the application and the update helper.
add_dependencies(quorvel quorvel-app quorvel-update-helper)

install(TARGETS quorvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS quorvel-app RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/quorvel)
# The prefix is the one of the install (cmake --install --prefix may name
# another than the configured one), so the entry is written then.
install(CODE "
  set(QUORVEL_DESKTOP_IN \"${PROJECT_SOURCE_DIR}/app/com.quorvel.app.desktop.in\")
  set(QUORVEL_DESKTOP_OUT \"${CMAKE_CURRENT_BINARY_DIR}/install-desktop/com.quorvel.app.desktop\")
  set(QUORVEL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/app/desktop_entry.cmake\")")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/install-desktop/com.quorvel.app.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(icon 32x32 48x48 128x128)
  install(FILES ${PROJECT_SOURCE_DIR}/app/icons/${icon}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${icon}/apps RENAME quorvel.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/app/icons/128x128@2x.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME quorvel.png)
install(FILES ${PROJECT_SOURCE_DIR}/app/icons/scalable.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME quorvel.svg)
# What software centres list.
install(FILES ${PROJECT_SOURCE_DIR}/app/com.quorvel.app.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# The notices of what the programs carry compiled in, and the release
# history, compressed as a distribution keeps it (no name or time stamp).
install(CODE "execute_process(COMMAND gzip -9nc \"${PROJECT_SOURCE_DIR}/app/deb/changelog\"
                              OUTPUT_FILE \"${CMAKE_CURRENT_BINARY_DIR}/install-doc/changelog.gz\")")
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/install-doc)
install(FILES ${PROJECT_SOURCE_DIR}/app/deb/copyright ${CMAKE_CURRENT_BINARY_DIR}/install-doc/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# What an update needs in the installed tree: the helper for prefixes the
# user cannot write to, the release's version, and (written last, from the
# top-level list) the list of installed files.
if(QUORVEL_SELF_UPDATE)
  install(TARGETS quorvel-update-helper RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/quorvel)
  # The helper's polkit action, so the password prompt says what it is for;
  # written at install time with the helper's path in the prefix installed to.
  install(CODE "set(QUORVEL_POLICY_TEMPLATE \"${PROJECT_SOURCE_DIR}/src/updater/linux/com.quorvel.app.install-update.policy.in\")
set(QUORVEL_HELPER_DIR \"${CMAKE_INSTALL_LIBEXECDIR}/quorvel\")
set(QUORVEL_POLICY_DIR \"${CMAKE_INSTALL_DATADIR}/polkit-1/actions\")")
  install(SCRIPT ${PROJECT_SOURCE_DIR}/src/updater/linux/polkit_action.cmake)
endif()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/quorvel-VERSION "${PROJECT_VERSION}\n")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quorvel-VERSION DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvel
        RENAME VERSION)
if(NOT CMAKE_INSTALL_BINDIR STREQUAL "bin" OR NOT CMAKE_INSTALL_LIBEXECDIR STREQUAL "libexec"
   OR NOT CMAKE_INSTALL_DATADIR STREQUAL "share")
  message(WARNING "An installed copy updates itself only with bin/, libexec/ and share/ below its prefix")
endif()
