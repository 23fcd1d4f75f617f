// Test programs list SQLite before the core library on the link line, and the toolchain links with
// --as-needed, so a shared SQLite that nothing before it uses would be dropped. Taking the
// address of one of its functions here makes each program that includes this header need it.
#pragma once

#include <sqlite3.h>

[[gnu::used]] static const char* (*const talvo_test_needs_sqlite)() = &sqlite3_libversion;
