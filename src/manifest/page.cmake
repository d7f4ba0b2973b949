# The page is built once into the build tree, then every file of it, and the
# application's icons, are compressed into tables compiled into the program.

find_program(QUORVEL_NPM npm REQUIRED)
set(QUORVEL_WEB_DIR ${PROJECT_SOURCE_DIR}/web)
if(NOT EXISTS ${QUORVEL_WEB_DIR}/node_modules)
  message(FATAL_ERROR "web/node_modules is missing: run scripts/setup (npm ci in web/) first")
endif()
include(${QUORVEL_WEB_DIR}/sources.cmake)
list(TRANSFORM QUORVEL_WEB_SOURCES PREPEND ${QUORVEL_WEB_DIR}/)

set(QUORVEL_PAGE_DIST ${CMAKE_BINARY_DIR}/web/dist)
set(QUORVEL_PAGE_STAMP ${CMAKE_BINARY_DIR}/web/page.stamp)
add_custom_command(
  OUTPUT ${QUORVEL_PAGE_STAMP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${QUORVEL_PAGE_DIST}
  COMMAND ${QUORVEL_NPM} run --silent build -- --outDir ${QUORVEL_PAGE_DIST} --emptyOutDir --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${QUORVEL_PAGE_STAMP}
  WORKING_DIRECTORY ${QUORVEL_WEB_DIR}
  DEPENDS ${QUORVEL_WEB_SOURCES}
  COMMENT "Building the page"
  VERBATIM)

add_executable(quorvel_embed_assets ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cpp)
target_link_libraries(quorvel_embed_assets PRIVATE PkgConfig::BROTLI)
target_compile_options(quorvel_embed_assets PRIVATE ${QUORVEL_WARNINGS})

set(QUORVEL_PAGE_TABLE ${CMAKE_BINARY_DIR}/generated/page_assets.cpp)
add_custom_command(
  OUTPUT ${QUORVEL_PAGE_TABLE}
  COMMAND quorvel_embed_assets ${QUORVEL_PAGE_TABLE} embedded_assets ${QUORVEL_PAGE_DIST}
  DEPENDS quorvel_embed_assets ${QUORVEL_PAGE_STAMP}
  COMMENT "Embedding the page"
  VERBATIM)

set(QUORVEL_ICONS 32x32.png 128x128.png 128x128@2x.png tray.png)
set(QUORVEL_ICON_FILES ${QUORVEL_ICONS})
list(TRANSFORM QUORVEL_ICON_FILES PREPEND ${PROJECT_SOURCE_DIR}/app/icons/)
set(QUORVEL_ICON_TABLE ${CMAKE_BINARY_DIR}/generated/app_icons.cpp)
add_custom_command(
  OUTPUT ${QUORVEL_ICON_TABLE}
  COMMAND quorvel_embed_assets ${QUORVEL_ICON_TABLE} embedded_icons ${PROJECT_SOURCE_DIR}/app/icons ${QUORVEL_ICONS}
  DEPENDS quorvel_embed_assets ${QUORVEL_ICON_FILES}
  COMMENT "Embedding the icons"
  VERBATIM)

add_library(quorvel_page_assets STATIC ${QUORVEL_PAGE_TABLE} ${QUORVEL_ICON_TABLE})
target_link_libraries(quorvel_page_assets PUBLIC quorvel_core)
