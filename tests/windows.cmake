# The suites on Windows. The programs are cross-built and run under an emulator (Wine here:
# CMAKE_CROSSCOMPILING_EMULATOR), where each start costs far more than on Linux, so the suites
# are linked into a few larger programs: the unit suites into one, the end-to-end suites into
# another, and the platform's own suite (it has a main of its own) alone. Each test case is still
# one CTest test. Suites that cannot run on Windows are left out and listed, with the reason, as
# skipped CTest tests.
set(TALVO_WIN_PATH_PREFIX "" CACHE STRING "What turns a build path into the path a Windows program sees (Z: under Wine)")
set(win_bin "${TALVO_WIN_PATH_PREFIX}$<TARGET_FILE:talvo>")
set(win_fixtures "${TALVO_WIN_PATH_PREFIX}${CMAKE_CURRENT_SOURCE_DIR}/fixtures")

# The fixture programs: the host (`claude.exe`, which runs its arguments as its child) in a folder
# of its own, and the fake model program under its two names in another, which the suites put
# first on PATH.
add_executable(talvo_test_host helpers/host_win32.cpp)
target_link_libraries(talvo_test_host PRIVATE talvo_platform)
target_link_options(talvo_test_host PRIVATE -municode)
set_target_properties(talvo_test_host PROPERTIES OUTPUT_NAME claude RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/host)
foreach(name claude ccs)
  add_executable(talvo_fake_${name} helpers/fake_claude_win32.cpp)
  target_link_libraries(talvo_fake_${name} PRIVATE talvo_platform)
  target_link_options(talvo_fake_${name} PRIVATE -municode)
  set_target_properties(talvo_fake_${name} PROPERTIES OUTPUT_NAME ${name}
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fake-claude)
endforeach()
# The message fabric's child program (tests/helpers/fabric_helper.cpp).
add_executable(talvo_fabric_helper helpers/fabric_helper.cpp)
target_link_libraries(talvo_fabric_helper PRIVATE talvo_core)
target_include_directories(talvo_fabric_helper PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
set(win_host "${TALVO_WIN_PATH_PREFIX}${CMAKE_CURRENT_BINARY_DIR}/host/claude.exe")
set(win_fake_claude "${TALVO_WIN_PATH_PREFIX}${CMAKE_CURRENT_BINARY_DIR}/fake-claude")
set(win_defines TALVO_BIN="${win_bin}" TALVO_FIXTURES="${win_fixtures}" TALVO_HOST_PROGRAM="${win_host}"
  TALVO_FAKE_CLAUDE_BIN="${win_fake_claude}"
  TALVO_FABRIC_HELPER="${TALVO_WIN_PATH_PREFIX}$<TARGET_FILE:talvo_fabric_helper>")
# The child program of the process suites.
add_executable(talvo_process_helper helpers/process_helper.cpp helpers/process_helper_win32.cpp)
target_link_libraries(talvo_process_helper PRIVATE talvo_core)
list(APPEND win_defines TALVO_PROCESS_HELPER="${TALVO_WIN_PATH_PREFIX}$<TARGET_FILE:talvo_process_helper>")

add_library(talvo_test_support STATIC support/test_support.cpp support/test_process_win32.cpp support/fake_claude.cpp
  support/git_support.cpp)
target_include_directories(talvo_test_support PUBLIC support)
target_link_libraries(talvo_test_support PUBLIC talvo_core GTest::gtest)
target_compile_definitions(talvo_test_support PRIVATE ${win_defines})

# Suites left out on Windows, by reason.
set(reason_git "needs git, which cannot run as a child of a Windows program here")
set(needs_git
  unit/context_download unit/context_router unit/context_routing
  unit/legacy_migration unit/live_fork unit/tracked_commit
  unit/tracked unit/git_runner unit/sessions_ledger)
set(reason_posix "POSIX by nature: fork, signals, descriptors, /bin/sh fixtures or mounts")
set(posix_only
  unit/process_posix unit/spawn_posix unit/process_files_posix unit/files_posix e2e/psyche_turn_posix
  e2e/hanging_git_posix e2e/stop_posix e2e/killed_commit_posix)
set(own_program unit/platform_win32)

function(talvo_windows_skipped suite reason)
  string(REPLACE "/" "_" name "${suite}")
  message(STATUS "Windows: ${name}_test left out: ${reason}")
  add_test(NAME windows_skipped.${name}_test COMMAND sh -c "echo 'skipped on Windows: ${reason}'; exit 77")
  set_tests_properties(windows_skipped.${name}_test PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

function(talvo_windows_program target)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE talvo_test_support talvo_core GTest::gtest)
  target_compile_definitions(${target} PRIVATE ${win_defines})
  add_dependencies(${target} talvo talvo_test_host talvo_fake_claude talvo_fake_ccs talvo_fabric_helper)
  # Under the emulator a loaded machine slows every process start many times over: the limit only
  # catches a hang.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()

foreach(kind unit e2e)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${kind}/*_test.cpp)
  set(${kind}_sources "")
  foreach(source ${sources})
    get_filename_component(name ${source} NAME_WE)
    string(REGEX REPLACE "_test$" "" stem "${name}")
    set(suite ${kind}/${stem})
    if(suite IN_LIST needs_git)
      talvo_windows_skipped(${suite} "${reason_git}")
    elseif(suite IN_LIST posix_only)
      talvo_windows_skipped(${suite} "${reason_posix}")
    elseif(suite IN_LIST own_program)
      talvo_windows_program(${kind}_${name} ${source})
    else()
      list(APPEND ${kind}_sources ${source})
    endif()
  endforeach()
  # After every end-to-end test, nothing of its home may still run.
  if(kind STREQUAL "e2e")
    list(APPEND e2e_sources ${CMAKE_CURRENT_SOURCE_DIR}/support/leftover_check.cpp)
  endif()
  talvo_windows_program(windows_${kind}_tests ${${kind}_sources})
  target_link_libraries(windows_${kind}_tests PRIVATE GTest::gtest_main)
endforeach()
add_dependencies(windows_unit_tests talvo_process_helper)
