# `cmake --install` puts the update helper's polkit action into
# share/polkit-1/actions/: valid against polkit's own DTD, with its prompt,
# auth_admin_keep, and the installed helper's full path, which is what
# pkexec finds the action by; the prefix's file list names it, so updates
# replace it with the helper.
# Run as: cmake -DBUILD_DIR=<build folder> -DPREFIX=<empty folder> -DXMLLINT=<xmllint> -P <this file>
if(NOT XMLLINT OR NOT EXISTS "${XMLLINT}")
  message(FATAL_ERROR "xmllint is needed to check the polkit action (scripts/setup installs libxml2-utils)")
endif()
set(dtd /usr/share/polkit-1/policyconfig-1.dtd)
if(NOT EXISTS ${dtd})
  message(FATAL_ERROR "${dtd} is missing: polkit's DTD comes with polkitd (scripts/setup installs it)")
endif()
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${errors}")
endif()
set(policy "${PREFIX}/share/polkit-1/actions/com.quorvel.app.install-update.policy")
if(NOT EXISTS "${policy}")
  message(FATAL_ERROR "no polkit action was installed at ${policy}")
endif()
execute_process(COMMAND ${XMLLINT} --noout --dtdvalid ${dtd} ${policy} RESULT_VARIABLE valid ERROR_VARIABLE why)
if(NOT valid EQUAL 0)
  message(FATAL_ERROR "the polkit action does not follow polkit's DTD: ${why}")
endif()
file(REAL_PATH "${PREFIX}" real_prefix)
file(READ "${policy}" text)
foreach(
  expected
  "<message>Authentication is required to install a Quorvel update</message>"
  "<allow_active>auth_admin_keep</allow_active>"
  "<annotate key=\"org.freedesktop.policykit.exec.path\">${real_prefix}/libexec/quorvel/quorvel-update-helper</annotate>")
  string(FIND "${text}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the polkit action lacks ${expected}:\n${text}")
  endif()
endforeach()
if(NOT EXISTS "${real_prefix}/libexec/quorvel/quorvel-update-helper")
  message(FATAL_ERROR "the action names a helper that was not installed")
endif()
file(STRINGS "${PREFIX}/share/quorvel/install-manifest" listed)
list(FIND listed "share/polkit-1/actions/com.quorvel.app.install-update.policy" found)
if(found EQUAL -1)
  message(FATAL_ERROR "the prefix's file list does not name the polkit action")
endif()
file(REMOVE_RECURSE "${PREFIX}")
message(STATUS "the polkit action is installed and valid")
