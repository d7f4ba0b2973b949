pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
target_link_libraries(quorvel_core PUBLIC PkgConfig::BROTLI)
target_sources(quorvel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/assets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capability.cpp)
