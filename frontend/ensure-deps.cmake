# Runs `npm ci` only when node_modules is missing or older than the lock file,
# so an ordinary build never touches the network.
# Expects -DFRONTEND_DIR=... -DNPM=...
set(lock "${FRONTEND_DIR}/package-lock.json")
set(installed "${FRONTEND_DIR}/node_modules/.package-lock.json")
if(EXISTS "${installed}" AND NOT "${lock}" IS_NEWER_THAN "${installed}"
   AND NOT "${FRONTEND_DIR}/package.json" IS_NEWER_THAN "${installed}")
  return()
endif()
message(STATUS "Installing the page's packages (npm ci)")
execute_process(
  COMMAND "${NPM}" ci --no-audit --no-fund
  WORKING_DIRECTORY "${FRONTEND_DIR}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${FRONTEND_DIR} (exit ${rc})")
endif()
# npm keeps the hidden lock file's time when nothing changed; mark the install
# as current so the next build skips it.
file(TOUCH "${installed}")
