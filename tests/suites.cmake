# velm_daemon_suite(<prefix> <source> <timeout>): one *_test.cpp that drives real daemons, MariaDB
# servers, sockets or a browser, built as its own program and registered with ctest, labelled
# <prefix>: as one entry "<prefix>.<name>", or, for the long suites below, one entry per case
# "<prefix>.<name>/<Fixture>.<Case>".
#
# Suites run side by side: each owns its database, temporary folders, ports, pid file and IPC key,
# and most of their time is spent waiting on timers, sockets and the server. So does each case of a
# split suite, since it runs in a process of its own (its fixture makes its own database and private
# server): the length of the suite phase is then set by its longest case rather than by the sum of
# the longest suite's cases. The few suites and cases that push datagrams as fast as loopback takes
# them (and judge what was lost or what the processor spent on it), and those whose raw socket sees
# every datagram of the machine (automatic collectors: a flood beside them would bury their
# device's datagrams), share the lock "line_rate", so that no two of them run at once; the fault
# suites send at a few thousand flows a second and account for every datagram, so they need no lock.
set(VELM_LINE_RATE_SUITES integration.worker_test integration.ring_multiprocess_test integration.autocoll_test)
set(VELM_LINE_RATE_CASES
    faults.hostile_test/Hostile.ForgedSweepAddsOneCollectorAndIsRefusedQuietly
    faults.hostile_test/Hostile.SweepAddsOneCollectorPerDeviceAndCycle
    faults.hostile_test/Hostile.MasterLoopStaysCheapUnderAUdpFlood)
# Outage cases that run a second time with the text insert form, as "<entry>/text": by default the
# rows go as bulk inserts, which the server of the tests takes.
set(VELM_TEXT_FORM_CASES
    faults.ingest_test/IngestFaults.DatabaseStoppedForTenSecondsLosesNothing
    faults.ingest_test/IngestFaults.DatabaseAwayLongerThanTheRingLosesOnlyCountedDrops
    faults.ingest_test/IngestFaults.DatabaseBlackHoledFor25SecondsLosesNothing)
# Suites whose cases take tens of seconds each, registered case by case.
set(VELM_SPLIT_SUITES
    faults.ingest_test faults.hostile_test faults.restart_test integration.scale_out_test
    integration.anomaly_detection_test integration.aggregate_process_test integration.two_units_test
    integration.worker_test integration.template_restart_test integration.master_test
    integration.sflow_end_to_end_test integration.incident_hook_test)
# The longest suites and cases start first, so that none of them ends the run alone (seconds,
# measured side by side; ctest orders by these until it has timings of its own). A case not listed
# here takes its suite's figure divided among its cases.
set(VELM_SUITE_COST
    faults.ingest_test=333 integration.scale_out_test=150 integration.aggregate_process_test=143
    integration.anomaly_detection_test=135 faults.hostile_test=106 faults.restart_test=98
    integration.two_units_test=98 integration.worker_test=93 integration.template_restart_test=57
    integration.insert_forms_test=66 integration.master_test=50 integration.web_view_test=45
    integration.investigate_test=45 faults.write_path_test=42
    integration.ipfix_end_to_end_test=42 faults.aggregation_test=41 integration.sflow_end_to_end_test=64
    integration.incident_hook_test=56)
set(VELM_CASE_COST
    integration.aggregate_process_test/AggregationDaemon.KilledAtAnyMomentNothingIsCountedTwiceOrLost=117
    faults.ingest_test/IngestFaults.KilledChildrenAreRestartedAndLoseOnlyWhatTheyHeld=100
    faults.restart_test/Restart.ReloadAndKilledWorkerLoseNothing=74
    integration.two_units_test/TwoUnits.AUnitStartedWithAnotherUnitsPidFileOrKeyEndsInstead=72)

# The cases of a suite's source, as "Fixture.Case" (disabled ones left out).
function(velm_suite_cases src out)
  file(READ ${src} text)
  string(REGEX MATCHALL "\n(TEST|TEST_F)\\([ \t\r\n]*[A-Za-z0-9_]+,[ \t\r\n]*[A-Za-z0-9_]+[ \t\r\n]*\\)" found
               "${text}")
  set(cases)
  foreach(f ${found})
    string(REGEX REPLACE "^\n(TEST|TEST_F)\\([ \t\r\n]*([A-Za-z0-9_]+),[ \t\r\n]*([A-Za-z0-9_]+).*$" "\\2.\\3" c
                         "${f}")
    if(NOT c MATCHES "DISABLED_")
      list(APPEND cases ${c})
    endif()
  endforeach()
  # A new case is registered as soon as the suite's source changes.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
  set(${out} ${cases} PARENT_SCOPE)
endfunction()

function(velm_suite_cost name out)
  set(cost 0)
  foreach(entry ${VELM_SUITE_COST} ${VELM_CASE_COST})
    if(entry MATCHES "^(.+)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL name)
      set(cost ${CMAKE_MATCH_2})
    endif()
  endforeach()
  set(${out} ${cost} PARENT_SCOPE)
endfunction()

function(velm_daemon_suite prefix src timeout)
  get_filename_component(name ${src} NAME_WE)
  set(target ${prefix}_${name})
  if(prefix STREQUAL "integration")
    set(target it_${name})
  elseif(prefix STREQUAL "faults")
    set(target fault_${name})
  endif()
  add_executable(${target} ${src})
  target_link_libraries(${target} PRIVATE velm_harness ${VELM_ALL_LIBS} GTest::gtest_main)
  foreach(dep velmd velmctl example_module velm_probe_modules nfgen)
    if(TARGET ${dep})
      add_dependencies(${target} ${dep})
    endif()
  endforeach()
  set(test ${prefix}.${name})
  velm_suite_cost(${test} suite_cost)
  if(test IN_LIST VELM_SPLIT_SUITES)
    velm_suite_cases(${src} cases)
    list(LENGTH cases count)
  endif()
  if(NOT test IN_LIST VELM_SPLIT_SUITES OR count EQUAL 0)
    add_test(NAME ${test} COMMAND ${target})
    set_tests_properties(${test} PROPERTIES LABELS ${prefix} TIMEOUT ${timeout} COST ${suite_cost})
    if(test IN_LIST VELM_LINE_RATE_SUITES)
      set_tests_properties(${test} PROPERTIES RESOURCE_LOCK line_rate)
    endif()
    return()
  endif()
  math(EXPR share "${suite_cost} / ${count}")
  foreach(c ${cases})
    set(entry ${test}/${c})
    add_test(NAME ${entry} COMMAND ${target} --gtest_filter=${c})
    velm_suite_cost(${entry} cost)
    if(cost EQUAL 0)
      set(cost ${share})
    endif()
    # A filter that matches nothing (a case renamed in a way this file cannot read) must not pass.
    set_tests_properties(${entry} PROPERTIES LABELS ${prefix} TIMEOUT ${timeout} COST ${cost}
                         FAIL_REGULAR_EXPRESSION "Running 0 tests")
    if(test IN_LIST VELM_LINE_RATE_SUITES OR entry IN_LIST VELM_LINE_RATE_CASES)
      set_tests_properties(${entry} PROPERTIES RESOURCE_LOCK line_rate)
    endif()
    if(entry IN_LIST VELM_TEXT_FORM_CASES)
      add_test(NAME ${entry}/text COMMAND ${target} --gtest_filter=${c})
      set_tests_properties(${entry}/text PROPERTIES LABELS ${prefix} TIMEOUT ${timeout} COST ${cost}
                           FAIL_REGULAR_EXPRESSION "Running 0 tests" ENVIRONMENT VELM_TEST_INSERT_FORM=text)
    endif()
  endforeach()
endfunction()
