# Writes one program's manual page from its own --help and --version with help2man, then
# compresses it as Debian installs manual pages (gzip -9n: no name or time stamp inside).
#   cmake -DHELP2MAN=... -DPROGRAM=... -DNAME=... -DVERSION=... -DINCLUDE=... -DSOURCE_DIR=...
#         -DOUTPUT=x.1.gz -P man_page.cmake
#
# help2man runs the program through a shim of the same name that passes --help through
# cli11_help.sh (which keeps names and descriptions apart as help2man needs).
#
# The page's footer shows VERSION, the project's version: the program's whole --version line
# (with the commit) does not fit beside the date.
# The date in the page is SOURCE_DATE_EPOCH when set, else the time of the commit the build
# comes from, so the same commit gives the same page.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" log -1 --format=%ct
      OUTPUT_VARIABLE epoch
      RESULT_VARIABLE failed
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
    if(NOT failed AND epoch MATCHES "^[0-9]+$")
      set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
    endif()
  endif()
endif()

string(REGEX REPLACE "\\.gz$" "" page "${OUTPUT}")
get_filename_component(page_dir "${OUTPUT}" DIRECTORY)
get_filename_component(program_name "${PROGRAM}" NAME)
set(shim "${page_dir}/shim/${program_name}")
file(WRITE "${shim}"
     "#!/bin/sh\nexec '${CMAKE_CURRENT_LIST_DIR}/cli11_help.sh' '${PROGRAM}' \"$@\"\n")
file(CHMOD "${shim}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                 WORLD_READ WORLD_EXECUTE)
execute_process(
  COMMAND "${HELP2MAN}" --no-info --no-discard-stderr --section=1 "--name=${NAME}"
          "--version-string=${VERSION}"
          "--include=${INCLUDE}" "--output=${page}" "${shim}"
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "help2man could not write the manual page of ${PROGRAM}")
endif()
execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip could not compress ${page}")
endif()
