# The family's package of the next driver version, made from the built one:
# the same files but the image that reports the next version, and a later
# DriverVer.  cmake -DPACKAGE=<built UDX7200> -DIMAGE=<next image> -DOUT=<folder> -P next_package.cmake
file(REMOVE_RECURSE ${OUT})
file(COPY ${PACKAGE}/ DESTINATION ${OUT})
file(COPY_FILE ${IMAGE} ${OUT}/Zel7200dios.sys)
file(READ ${OUT}/Zel7200dios.inf inf)
string(REGEX REPLACE "DriverVer[ \t]*=[^\r\n]*" "DriverVer=01/15/2099,9.0.0.0" next "${inf}")
if(next STREQUAL inf)
  message(FATAL_ERROR "${PACKAGE}/Zel7200dios.inf has no DriverVer to advance")
endif()
file(WRITE ${OUT}/Zel7200dios.inf "${next}")
