# Writes the source file of pelm_version: cmake -DSOURCE_DIR=... -DVERSION=... -DTEMPLATE=...
# -DOUTPUT=... -P write_version.cmake
#
# Runs at every build. The output is rewritten only when its text changes (configure_file
# leaves an identical file alone), so an unchanged commit rebuilds nothing.
find_package(Git QUIET)
set(commit "")
set(modified FALSE)
if(GIT_FOUND)
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
    OUTPUT_VARIABLE commit
    RESULT_VARIABLE failed
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  if(failed)
    set(commit "")
  else()
    # --no-optional-locks: a build never writes the checkout's index.
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" --no-optional-locks -C "${SOURCE_DIR}" status --porcelain
              --untracked-files=no
      OUTPUT_VARIABLE changes
      RESULT_VARIABLE failed
      ERROR_QUIET)
    if(NOT failed AND NOT changes STREQUAL "")
      set(modified TRUE)
    endif()
  endif()
endif()

if(commit STREQUAL "")
  set(PELM_BUILD_VERSION "${VERSION}")
elseif(modified)
  set(PELM_BUILD_VERSION "${VERSION} (git ${commit}, modified)")
else()
  set(PELM_BUILD_VERSION "${VERSION} (git ${commit})")
endif()
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
