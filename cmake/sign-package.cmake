# Run by CPack after it staged a package's files and before it packs them:
# with a certificate in the environment (TRAILURL_SIGN_CERT and
# TRAILURL_SIGN_KEY), signs every Windows program of the Windows package, so
# that the build folders keep their unsigned programs. scripts/sign.sh does
# the signing and keeps the key and its password off command lines.

if(NOT CPACK_GENERATOR STREQUAL "ZIP")
  return()
endif()
if("$ENV{TRAILURL_SIGN_CERT}" STREQUAL "" AND "$ENV{TRAILURL_SIGN_KEY}" STREQUAL "")
  return()
endif()

file(GLOB_RECURSE programs LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.exe")
list(SORT programs)
if(NOT programs)
  message(FATAL_ERROR "signing: no Windows program staged in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
execute_process(COMMAND bash "${CPACK_TRAILURL_SOURCE_DIR}/scripts/sign.sh" ${programs} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "signing the Windows programs failed")
endif()
