# Every warning is shown. The project's own test command and CI make them errors (a warning left
# alone is a fault found later); a plain build, as a user or a packager runs it, does not, so that
# another compiler version's new diagnostics cannot break an ordinary build.
option(SERIAL_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
add_compile_options(-Wall -Wextra)
if(SERIAL_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()
