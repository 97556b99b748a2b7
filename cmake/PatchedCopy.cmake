# cmake -DFROM=<driver folder> -DTREE=<copy root> -DPATCH=<patch> -P PatchedCopy.cmake
# Copies the driver folder to <copy root>/drivers/serial/8250 and applies the patch there. The
# copies are touched afterwards so that the build sees them newer than their originals.
set(copy ${TREE}/drivers/serial/8250)
file(REMOVE_RECURSE ${copy})
file(MAKE_DIRECTORY ${copy})
file(GLOB originals ${FROM}/*.cpp ${FROM}/*.h)
file(COPY ${originals} DESTINATION ${copy})
find_program(PATCH_PROGRAM patch REQUIRED)
execute_process(COMMAND ${PATCH_PROGRAM} --batch --forward --silent -p1 -d ${TREE} -i ${PATCH}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PATCH} does not apply to the driver's sources:\n${output}")
endif()
file(GLOB copies ${copy}/*)
foreach(file IN LISTS copies)
  file(TOUCH ${file})
endforeach()
