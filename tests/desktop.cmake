# The console driver's contract, safe removal through udisks2 and the package checks.

rq7_test(cli_contract_tests test_cli_contract.cpp)
target_compile_definitions(cli_contract_tests PRIVATE RQ7_CLI="$<TARGET_FILE:rq7-update>"
                                                      RQ7_VERSION="${RQ7_VERSION_TEXT}")
add_dependencies(cli_contract_tests rq7-update)

# A system bus, polkitd, systemd-udevd and udisksd of the test's own, in a mount namespace of
# its own, and a loop-device card; the udisks2 cases skip with the reason where they cannot
# run (they need root).
set(RQ7_SAFE_REMOVAL_ARGS --cli $<TARGET_FILE:rq7-update>)
if(RQ7_BUILD_UI)
    list(APPEND RQ7_SAFE_REMOVAL_ARGS --window-test $<TARGET_FILE:safe_removal>)
endif()
add_test(NAME safe_removal
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/e2e/safe_removal.py
            ${RQ7_SAFE_REMOVAL_ARGS})
set_tests_properties(safe_removal PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE
    SKIP_RETURN_CODE ${RQ7_SUITE_SKIPPED})

# The .deb as the distribution checks it: desktop-file-validate, appstreamcli --pedantic and
# lintian, on a package built afresh from this build. Sanitizer builds make no package, and a
# build without the window has no desktop file or metainfo to check.
if(NOT RQ7_SANITIZE AND RQ7_BUILD_UI)
    add_test(NAME package_checks
        COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package/check_package.sh ${CMAKE_BINARY_DIR})
    set_tests_properties(package_checks PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
endif()
