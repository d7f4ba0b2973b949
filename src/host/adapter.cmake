# The desktop adapter linked into the executable: GTK 3 + WebKitGTK windows
# showing the embedded page, X11 services, the tray through AppIndicator.
pkg_check_modules(DESKTOP REQUIRED IMPORTED_TARGET
  gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 x11 xi)

add_library(quorvel_host_adapter STATIC
  ${CMAKE_CURRENT_LIST_DIR}/gtk/app.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gtk/bridge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gtk/builder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gtk/shortcuts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gtk/single_instance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gtk/task_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gtk/tray.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gtk/window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/linux/key_codes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../platform/linux/linux_platform.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../audio/pulse/default_host.cpp
  $<TARGET_OBJECTS:quorvel_audio_pulse>)
target_link_libraries(quorvel_host_adapter PUBLIC quorvel_core PkgConfig::DESKTOP PkgConfig::PULSE)
target_compile_options(quorvel_host_adapter PRIVATE ${QUORVEL_WARNINGS})

# The page, built once, and the tables of embedded files.
include(${CMAKE_CURRENT_LIST_DIR}/../manifest/page.cmake)

add_executable(quorvel ${CMAKE_CURRENT_LIST_DIR}/../main.cpp)
# The core calls host::make_builder and manifest::embedded_assets, which the
# adapter and the generated tables define.
target_link_libraries(quorvel PRIVATE "$<LINK_GROUP:RESCAN,quorvel_core,quorvel_host_adapter,quorvel_page_assets>")

include(GNUInstallDirs)
install(TARGETS quorvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/app/com.quorvel.app.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(icon 32x32 128x128)
  install(FILES ${PROJECT_SOURCE_DIR}/app/icons/${icon}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${icon}/apps RENAME quorvel.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/app/icons/128x128@2x.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME quorvel.png)
