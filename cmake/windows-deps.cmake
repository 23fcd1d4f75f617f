# What the Windows cross build links in place of the host's packages. scripts/build-windows.sh
# prepares TALVO_WINDOWS_DEPS:
#   include/  links to the header-only libraries' own folders (fmt, nlohmann, CLI) and nothing else
#   sqlite/   sqlite3.c and sqlite3.h, the amalgamation made from the distribution's own source
# GoogleTest is compiled from its source folder.
set(TALVO_WINDOWS_DEPS "" CACHE PATH "Staging folder of the Windows build's dependencies")
set(TALVO_GOOGLETEST_SOURCE /usr/src/googletest/googletest CACHE PATH "GoogleTest's source folder")
if(NOT EXISTS ${TALVO_WINDOWS_DEPS}/include OR NOT EXISTS ${TALVO_WINDOWS_DEPS}/sqlite/sqlite3.c)
  message(FATAL_ERROR "TALVO_WINDOWS_DEPS must name the staging folder made by scripts/build-windows.sh")
endif()

# Every program is one static executable: no runtime DLL beyond Windows' own.
string(APPEND CMAKE_EXE_LINKER_FLAGS " -static")

add_library(talvo_staged_headers INTERFACE)
target_include_directories(talvo_staged_headers SYSTEM INTERFACE ${TALVO_WINDOWS_DEPS}/include)
add_library(fmt::fmt-header-only ALIAS talvo_staged_headers)
add_library(nlohmann_json::nlohmann_json ALIAS talvo_staged_headers)
add_library(CLI11::CLI11 ALIAS talvo_staged_headers)

# SQLite with the compile options of the distribution's library that the program's behaviour
# depends on: serialized threading, URI file names, secure delete, the variable and schema-retry
# limits, LIKE on blobs, no lookaside, the math functions.
add_library(talvo_sqlite3 STATIC ${TALVO_WINDOWS_DEPS}/sqlite/sqlite3.c)
target_include_directories(talvo_sqlite3 SYSTEM PUBLIC ${TALVO_WINDOWS_DEPS}/sqlite)
target_compile_definitions(talvo_sqlite3 PRIVATE
  SQLITE_THREADSAFE=1 SQLITE_USE_URI=1 SQLITE_SECURE_DELETE SQLITE_MAX_VARIABLE_NUMBER=250000
  SQLITE_MAX_SCHEMA_RETRY=25 SQLITE_LIKE_DOESNT_MATCH_BLOBS SQLITE_OMIT_LOOKASIDE=1
  SQLITE_ENABLE_MATH_FUNCTIONS SQLITE_ENABLE_COLUMN_METADATA SQLITE_ENABLE_UNLOCK_NOTIFY
  SQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 SQLITE_ENABLE_DBSTAT_VTAB)
target_compile_options(talvo_sqlite3 PRIVATE -O2 -fno-strict-aliasing -w)
set_target_properties(talvo_sqlite3 PROPERTIES C_STANDARD 11)
add_library(SQLite::SQLite3 ALIAS talvo_sqlite3)

if(TALVO_BUILD_TESTS)
  add_library(talvo_gtest STATIC ${TALVO_GOOGLETEST_SOURCE}/src/gtest-all.cc)
  target_include_directories(talvo_gtest SYSTEM PUBLIC ${TALVO_GOOGLETEST_SOURCE}/include PRIVATE ${TALVO_GOOGLETEST_SOURCE})
  target_link_libraries(talvo_gtest PUBLIC Threads::Threads)
  add_library(talvo_gtest_main STATIC ${TALVO_GOOGLETEST_SOURCE}/src/gtest_main.cc)
  target_link_libraries(talvo_gtest_main PUBLIC talvo_gtest)
  add_library(GTest::gtest ALIAS talvo_gtest)
  add_library(GTest::gtest_main ALIAS talvo_gtest_main)
endif()
