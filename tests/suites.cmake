# velm_daemon_suite(<prefix> <source>): one *_test.cpp that drives real daemons, MariaDB servers,
# sockets or a browser, built as its own program and registered as one ctest entry
# "<prefix>.<name>" labelled <prefix>.
#
# Suites run side by side: each owns its database, temporary folders, ports, pid file and IPC key,
# and most of their time is spent waiting on timers, sockets and the server. The few that push
# datagrams as fast as loopback takes them (and judge what was lost or what the processor spent on
# it) share the lock "line_rate", so that no two of them compete for the processors at once; the
# fault suites send at a few thousand flows a second and account for every datagram, so they need
# no lock.
set(VELM_LINE_RATE_SUITES faults.hostile_test integration.worker_test integration.ring_multiprocess_test)
# The longest suites start first, so that none of them ends the run alone (seconds, measured with
# the suites side by side on 2 cores; ctest orders by these until it has timings of its own).
set(VELM_SUITE_COST
    faults.ingest_test=333 integration.scale_out_test=150 integration.aggregate_process_test=143
    integration.anomaly_detection_test=135 faults.hostile_test=106 faults.restart_test=98
    integration.two_units_test=98 integration.worker_test=93 integration.template_restart_test=57
    integration.insert_forms_test=66 integration.master_test=50 integration.web_view_test=45
    integration.investigate_test=45 faults.write_path_test=42 integration.ipfix_end_to_end_test=42
    faults.aggregation_test=41)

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
  add_test(NAME ${test} COMMAND ${target})
  set_tests_properties(${test} PROPERTIES LABELS ${prefix} TIMEOUT ${timeout})
  if(test IN_LIST VELM_LINE_RATE_SUITES)
    set_tests_properties(${test} PROPERTIES RESOURCE_LOCK line_rate)
  endif()
  foreach(entry ${VELM_SUITE_COST})
    if(entry MATCHES "^${test}=([0-9]+)$")
      set_tests_properties(${test} PROPERTIES COST ${CMAKE_MATCH_1})
    endif()
  endforeach()
endfunction()
