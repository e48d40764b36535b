# Read by ctest after every test program's discovered tests: the suites that
# take minutes get a high cost, so that a run without timings from an earlier
# one (a fresh build) starts them first instead of leaving one of them to
# run alone at the end. Timings ctest kept from an earlier run in the same
# build folder take precedence over these.
set(_kivozeb_long_suites
  "^PolicyAtomic"
  "^PolicyCrash"
  "UpdateKillTest"
  "^HostileRuleTest\\.PolicyOnAnAwkwardRule"
  "^SignatureConfigResetTest"
  "^SignatureConfigDbTest\\."
  "^EngineLinesTest"
  "FilterBoundsTest"
  "FilterPrecedenceCase"
  "^PolicyRefusalTest"
  "^PSensorNetnsTest"
  "^SignaturePolicyTest"
  "^RulesetUpdaterUpdate"
  "^RequestBoundsTest"
  "^EngineInlineTest"
  "^SensorInlineTest"
  "^EngineReferenceListTest"
  "^SignatureBuildDbTest"
  "RuleParserRealData"
  "^BackupRestore")
# The sanitized run leaves out the tests labelled "repeat"; the plain run
# runs them all. They are:
# - the kill and crash walks, which run the same operations again at every
#   point (or at several), through code the other sanitized tests run once:
#   the killed policy operations, updates and restores (the backup and
#   the engine starts that follow a killed restore too: the repair itself
#   stays, in the test of every way to the engine), and the firewall
#   programme killed after its commit;
# - the inline and firewall tests whose time goes to the external engine,
#   the kernel's firewall and the traffic between namespaces rather than to
#   the library's code: the engine restarts under a flow of packets, the
#   connection older than the security programme, and the inline sensor
#   suite past its first two tests (the first two still drive the library's
#   engine start and policy write paths inline);
# - beyond the first two instances of each of the parameterised suites
#   below, whose time goes to the engine and the database.
# Every test that feeds hostile input to the library's own parsers
# (archives, requests, rule lines, tarballs) stays in the sanitized run.
set(_kivozeb_repeat_suites
  "^PolicyCrashTest\\."
  "UpdateKillTest\\."
  "^BackupRestoreTest\\.RestoreKilledAtAnyStep"
  "^BackupRestoreTest\\.BackupAfterAKilledRestoreHoldsOneWholeState$"
  "^BackupRestoreTest\\.StartAfterAKilledRestoreUsesTheSettingsItsRepairPutBack$"
  "^PSensorNetnsTest\\.ProgrammeKilledAfterItsCommitIsRepairedByTheNextChange$"
  "^PSensorNetnsTest\\.ConnectionOlderThanTheSecurityProgrammeIsResetAtItsNextPacket$"
  "^SensorNetnsTest\\.SecurityModeRestartsLetNoWanTrafficThrough$")
set(_kivozeb_sampled_suites
  "^Policies/RebuildRepatchTest\\."
  "^Layouts/FilterPrecedenceCase\\."
  "^Layouts/FilterBoundsTest\\."
  "^Operations/PolicyAtomicStepTest\\."
  "^SensorInlineTest\\.")
set(_kivozeb_sampled_kept 2)
foreach(_kivozeb_list IN ITEMS @KIVOZEB_TEST_LISTS@)
  # The label each program's tests were given when discovered.
  if(_kivozeb_list MATCHES "_db_TESTS$")
    set(_kivozeb_label database)
  else()
    string(REGEX REPLACE "^test_(.*)_TESTS$" "\\1" _kivozeb_label "${_kivozeb_list}")
  endif()
  foreach(_kivozeb_test IN LISTS ${_kivozeb_list})
    foreach(_kivozeb_pattern IN LISTS _kivozeb_long_suites)
      if(_kivozeb_test MATCHES "${_kivozeb_pattern}")
        set_tests_properties("${_kivozeb_test}" PROPERTIES COST 1000)
        break()
      endif()
    endforeach()
    set(_kivozeb_repeat FALSE)
    foreach(_kivozeb_pattern IN LISTS _kivozeb_repeat_suites)
      if(_kivozeb_test MATCHES "${_kivozeb_pattern}")
        set(_kivozeb_repeat TRUE)
      endif()
    endforeach()
    foreach(_kivozeb_pattern IN LISTS _kivozeb_sampled_suites)
      if(_kivozeb_test MATCHES "${_kivozeb_pattern}")
        string(MAKE_C_IDENTIFIER "${_kivozeb_pattern}" _kivozeb_counter)
        if(NOT DEFINED _kivozeb_seen_${_kivozeb_counter})
          set(_kivozeb_seen_${_kivozeb_counter} 0)
        endif()
        math(EXPR _kivozeb_seen_${_kivozeb_counter} "${_kivozeb_seen_${_kivozeb_counter}} + 1")
        if(_kivozeb_seen_${_kivozeb_counter} GREATER _kivozeb_sampled_kept)
          set(_kivozeb_repeat TRUE)
        endif()
      endif()
    endforeach()
    if(_kivozeb_repeat)
      set_tests_properties("${_kivozeb_test}" PROPERTIES LABELS "${_kivozeb_label};repeat")
    endif()
  endforeach()
endforeach()
