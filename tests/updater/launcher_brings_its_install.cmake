# Building only what users start (`cmake --build B --target quorvel`) must
# build every file that `cmake --install B` then takes from the build
# folder: the install rules list them in the folder's install scripts, and
# each one that the build makes must be among the launcher's inputs.
# Run as: cmake -DBUILD_DIR=<build folder> -DNINJA=<ninja> -DTARGET=quorvel -P <this file>
cmake_policy(SET CMP0007 NEW)
if(NOT EXISTS "${BUILD_DIR}/build.ninja")
  message(FATAL_ERROR "${BUILD_DIR} is not a Ninja build folder; this check reads Ninja's graph")
endif()
execute_process(COMMAND ${NINJA} -C ${BUILD_DIR} -t inputs ${TARGET}
                OUTPUT_VARIABLE inputs RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ninja cannot list the inputs of ${TARGET}: ${errors}")
endif()
string(REPLACE "\n" ";" inputs "${inputs}")
file(GLOB_RECURSE scripts "${BUILD_DIR}/*cmake_install.cmake")
set(checked 0)
foreach(script IN LISTS scripts)
  file(STRINGS "${script}" rules REGEX "file\\(INSTALL .* FILES ")
  foreach(rule IN LISTS rules)
    string(REGEX REPLACE ".* FILES " "" files "${rule}")
    string(REGEX MATCHALL "\"[^\"]+\"" files "${files}")
    foreach(quoted IN LISTS files)
      string(REPLACE "\"" "" file "${quoted}")
      string(FIND "${file}" "${BUILD_DIR}/" at)
      if(NOT at EQUAL 0)
        continue()
      endif()
      file(RELATIVE_PATH relative "${BUILD_DIR}" "${file}")
      # Files written while configuring are there without building anything.
      execute_process(COMMAND ${NINJA} -C ${BUILD_DIR} -t query ${relative}
                      RESULT_VARIABLE known OUTPUT_QUIET ERROR_QUIET)
      if(NOT known EQUAL 0 OR relative STREQUAL "src/${TARGET}")
        continue()
      endif()
      math(EXPR checked "${checked} + 1")
      list(FIND inputs "${relative}" found)
      if(found EQUAL -1)
        message(FATAL_ERROR "`cmake --build --target ${TARGET}` does not build ${relative}, "
                            "which `cmake --install` installs")
      endif()
    endforeach()
  endforeach()
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "no built file found in the install rules of ${BUILD_DIR}")
endif()
message(STATUS "${checked} built files of the install rules are built with ${TARGET}")
