find_package(LibArchive REQUIRED)
target_sources(quorvel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/linux_installer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/package.cpp
  ${CMAKE_CURRENT_LIST_DIR}/apply.cpp)
target_link_libraries(quorvel_core PUBLIC LibArchive::LibArchive)

# The privileged half of an update (run through pkexec): it takes only the
# package file and checks everything itself with the key it is built with,
# so it carries the unpacking, the checks and the file steps, none of the
# application.
add_executable(quorvel-update-helper
  ${CMAKE_CURRENT_LIST_DIR}/helper_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/helper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/apply.cpp
  ${CMAKE_CURRENT_LIST_DIR}/package.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../minisign.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../version.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../../support/log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../../support/threads.cpp)
target_include_directories(quorvel-update-helper PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src/generated)
target_link_libraries(quorvel-update-helper PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads
                      LibArchive::LibArchive OpenSSL::Crypto)
target_compile_options(quorvel-update-helper PRIVATE ${QUORVEL_WARNINGS})
