/* The least a command can do for a figure of the scale benchmark, in a program as small as C
 * allows, linked and configured as the program is (statically, with the same SQLite): the floors that the
 * program's own figures are held against.
 *
 * Usage: floor_probe                 does nothing (a bare start beside the others)
 *        floor_probe exists SPOOL    opens the spool read-only and asks whether a row is pending
 *        floor_probe row REGISTRY ID opens the registry read-only and reads the row of ID
 *        floor_probe drain           reads all of standard input into the null device
 * The exit status is 0 when the probe did its work (a missing registry row is a failure). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sqlite3.h>
#include <string.h>
#include <unistd.h>

static int ask(const char* path, const char* sql, const char* id) {
    /* Configured as the program configures it: no lookaside and no page-cache slab up front. */
    (void)sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0);
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, NULL, 0, 0);
    sqlite3* db = NULL;
    sqlite3_stmt* statement = NULL;
    int ok = sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, NULL) == SQLITE_OK &&
             sqlite3_prepare_v2(db, sql, -1, &statement, NULL) == SQLITE_OK &&
             (id == NULL || sqlite3_bind_text(statement, 1, id, -1, SQLITE_STATIC) == SQLITE_OK) &&
             sqlite3_step(statement) == SQLITE_ROW;
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return ok ? 0 : 1;
}

static int drain(void) {
    (void)fcntl(0, F_SETPIPE_SZ, 1 << 20);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (;;) {
        const ssize_t n = splice(0, NULL, null, NULL, 1 << 20, SPLICE_F_MOVE);
        if (n == 0) return 0;
        if (n < 0) break;
    }
    static char buffer[1 << 16];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 1) return 0;
    if (argc == 3 && strcmp(argv[1], "exists") == 0)
        return ask(argv[2], "SELECT EXISTS (SELECT 1 FROM messages WHERE delivered = 0)", NULL);
    if (argc == 4 && strcmp(argv[1], "row") == 0) return ask(argv[2], "SELECT address FROM agents WHERE id = ?1", argv[3]);
    if (argc == 2 && strcmp(argv[1], "drain") == 0) return drain();
    return 2;
}
