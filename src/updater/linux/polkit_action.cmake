# Runs at install time: writes the polkit action of the update helper with
# the helper's full path in the prefix being installed to, which is what
# pkexec matches the action by. QUORVEL_POLICY_TEMPLATE, QUORVEL_HELPER_DIR
# and QUORVEL_POLICY_DIR are set by the install rules before this runs.
set(quorvel_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(quorvel_prefix "${CMAKE_INSTALL_PREFIX}")
# pkexec compares the helper's resolved path; a staged install keeps the
# prefix as given.
if("$ENV{DESTDIR}" STREQUAL "" AND EXISTS "${quorvel_prefix}")
  file(REAL_PATH "${quorvel_prefix}" quorvel_prefix)
endif()
set(quorvel_helper "${quorvel_prefix}/${QUORVEL_HELPER_DIR}/quorvel-update-helper")
string(REPLACE "&" "&amp;" quorvel_helper "${quorvel_helper}")
string(REPLACE "<" "&lt;" quorvel_helper "${quorvel_helper}")
string(REPLACE ">" "&gt;" quorvel_helper "${quorvel_helper}")
set(QUORVEL_UPDATE_HELPER "${quorvel_helper}")
set(quorvel_policy "${quorvel_root}/${QUORVEL_POLICY_DIR}/com.quorvel.app.install-update.policy")
message(STATUS "Installing: ${quorvel_policy}")
configure_file("${QUORVEL_POLICY_TEMPLATE}" "${quorvel_policy}" @ONLY)
file(CHMOD "${quorvel_policy}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${quorvel_policy}")
