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
foreach(_kivozeb_list IN ITEMS @KIVOZEB_TEST_LISTS@)
  foreach(_kivozeb_test IN LISTS ${_kivozeb_list})
    foreach(_kivozeb_pattern IN LISTS _kivozeb_long_suites)
      if(_kivozeb_test MATCHES "${_kivozeb_pattern}")
        set_tests_properties("${_kivozeb_test}" PROPERTIES COST 1000)
        break()
      endif()
    endforeach()
  endforeach()
endforeach()
