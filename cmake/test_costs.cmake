# What each long test costs, so that `ctest -j<n>` starts the long ones first. Without it a
# fresh build directory (CI, a clean clone) runs the tests in the order they are declared:
# the end-to-end programs, declared last, would start last and the run would wait for them
# alone at its end. CTest's own record of earlier runs (Testing/Temporary/CTestCostData.txt)
# fills in the tests not listed here once a directory has run them; a COST set here wins
# over it.
#
# Seconds of one run on the 2-core machine under `ctest -j2` (docs/development.md); tests
# under about 4 s are not listed. Refresh the figures when a test's time changes much:
#   ctest --test-dir build -j2 | sed -nE 's/.*Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 \1/p' | sort -rn | head -25
set(LAUNCHER_TEST_COSTS
  e2e_mcp_conformance_test 28
  shell_mcp_client_test 27
  e2e_management_test 27
  e2e_exactly_once_test 15
  e2e_model_test 13
  shell_bus_nats_bus_test 13
  api_connection_limit_test 11
  shell_llm_claude_code_test 9
  e2e_mcp_login_test 8
  core_sqlite_test 7
  shell_process_manager_test 7
  shell_ssh_executor_test 7
  core_http_test 6
  api_server_test 5
  e2e_mcp_test 5
  e2e_action_tools_test 5
  e2e_devicemesh_inspector_test 4
  e2e_fleet_test 4
  verify_test 4
)

# launcher_test_cost(<test>): sets the test's COST from the table above, when it is listed.
# Call it in the directory that adds the test, right after add_test.
function(launcher_test_cost name)
  list(FIND LAUNCHER_TEST_COSTS ${name} at)
  if(at LESS 0)
    return()
  endif()
  math(EXPR at "${at} + 1")
  list(GET LAUNCHER_TEST_COSTS ${at} cost)
  set_tests_properties(${name} PROPERTIES COST ${cost})
endfunction()
