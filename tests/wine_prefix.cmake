# Makes (ACTION=make) or removes (ACTION=remove) the private Wine prefix
# PREFIX that the Windows tests run in. WINEPREFIX comes from the test's
# environment.
if(ACTION STREQUAL "make")
  file(REMOVE_RECURSE ${PREFIX})
  execute_process(COMMAND wineboot --init RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "wineboot --init failed for ${PREFIX}: ${result}")
  endif()
  # Wait until the prefix is written in full.
  execute_process(COMMAND wineserver --wait)
elseif(ACTION STREQUAL "remove")
  execute_process(COMMAND wineserver --kill)
  file(REMOVE_RECURSE ${PREFIX})
else()
  message(FATAL_ERROR "ACTION must be make or remove, not '${ACTION}'")
endif()
