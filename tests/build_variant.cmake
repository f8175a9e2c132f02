# Configures and builds the launcher once more with other settings, for the
# tests of what a setting changes:
#   cmake -DSOURCE=... -DBINARY=... [-DTOOLCHAIN=...] -DSETTINGS="A=x;B=y" -P build_variant.cmake
set(args -S ${SOURCE} -B ${BINARY} -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release)
if(TOOLCHAIN)
  list(APPEND args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
foreach(setting IN LISTS SETTINGS)
  list(APPEND args -D${setting})
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} ${args} OUTPUT_QUIET RESULT_VARIABLE configured)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configuring ${BINARY} failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} --target trailurl OUTPUT_QUIET RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "building ${BINARY} failed")
endif()
