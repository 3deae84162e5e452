# Shared test fixtures. Each keeps its state under ${TOVRIN_TESTENV}/<name>/,
# including a file "env" of KEY=VALUE lines that tests read:
#   firebird/env: FB_PASSWORD, FB_PORT, FB_REMOTE_CONF (a directory holding a
#                 firebird.conf that makes the client library use the server;
#                 point the FIREBIRD environment variable at it)
#   x11/env:      DISPLAY
# Tests that need one list it in FIXTURES_REQUIRED; tests that write the
# program's fixed paths (/Pallumo, /etc/pallumo) take RESOURCE_LOCK pallumo_paths.
set(TOVRIN_SCRIPTS ${PROJECT_SOURCE_DIR}/scripts)

if(EXISTS ${TOVRIN_SCRIPTS}/firebird/server.sh)
add_test(NAME fixture.firebird.start
  COMMAND ${TOVRIN_SCRIPTS}/firebird/server.sh start ${TOVRIN_TESTENV}/firebird)
add_test(NAME fixture.firebird.stop
  COMMAND ${TOVRIN_SCRIPTS}/firebird/server.sh stop ${TOVRIN_TESTENV}/firebird)
set_tests_properties(fixture.firebird.start PROPERTIES FIXTURES_SETUP firebird)
set_tests_properties(fixture.firebird.stop PROPERTIES FIXTURES_CLEANUP firebird)
endif()

if(EXISTS ${TOVRIN_SCRIPTS}/x11/display.sh)
add_test(NAME fixture.x11.start
  COMMAND ${TOVRIN_SCRIPTS}/x11/display.sh start ${TOVRIN_TESTENV}/x11)
add_test(NAME fixture.x11.stop
  COMMAND ${TOVRIN_SCRIPTS}/x11/display.sh stop ${TOVRIN_TESTENV}/x11)
set_tests_properties(fixture.x11.start PROPERTIES FIXTURES_SETUP x11)
set_tests_properties(fixture.x11.stop PROPERTIES FIXTURES_CLEANUP x11)
endif()

# Every test finds the fixtures' state through this variable.
set(TOVRIN_TEST_ENVIRONMENT "TOVRIN_TESTENV=${TOVRIN_TESTENV}")
