#!/usr/bin/env bash
# Installs what the Windows build and its Wine runs need, only what is missing: the MinGW-w64
# cross compiler (POSIX threads), Wine, GoogleTest's source, Tcl and dpkg-dev (to make the SQLite
# amalgamation from Debian's own sqlite3 source), and a deb-src entry for the suites apt already
# uses.
set -euo pipefail
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

packages=(g++-mingw-w64-x86-64-posix wine64 tcl dpkg-dev googletest)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# A source entry is needed for `apt-get source`. It is derived from the machine's own binary
# entries (one-line and deb822 forms), so no mirror is named here.
has_deb_src() {
  grep -rqsE '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list && return 0
  grep -rqsiE '^Types:.*deb-src' /etc/apt/sources.list.d/*.sources && return 0
  return 1
}
need_update=0
if ! has_deb_src; then
  entry=/etc/apt/sources.list.d/talvo-windows-src.list
  {
    grep -hsE '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list |
      sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /' || true
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      # One stanza per blank-line-separated block; keep those whose Types include deb.
      awk 'BEGIN { RS = ""; FS = "\n" }
        {
          types = ""; uris = ""; suites = ""; comps = ""; signed = ""; enabled = "yes"
          for (i = 1; i <= NF; i++) {
            line = $i
            if (line ~ /^[[:space:]]*#/) continue
            key = tolower(line); sub(/:.*/, "", key)
            val = line; sub(/^[^:]*:[[:space:]]*/, "", val)
            if (key == "types") types = val
            else if (key == "uris") uris = val
            else if (key == "suites") suites = val
            else if (key == "components") comps = val
            else if (key == "signed-by") signed = val
            else if (key == "enabled") enabled = tolower(val)
          }
          if (enabled == "no" || (" " types " ") !~ / deb /) next
          n = split(uris, u, /[[:space:]]+/); m = split(suites, s, /[[:space:]]+/)
          for (a = 1; a <= n; a++) for (b = 1; b <= m; b++) {
            opt = (signed != "" && signed !~ /[[:space:]]/) ? "[signed-by=" signed "] " : ""
            print "deb-src " opt u[a] " " s[b] " " comps
          }
        }' "$f"
    done
    true
  } | sort -u | $sudo tee "$entry" >/dev/null
  if [ ! -s "$entry" ]; then
    echo "build-windows: no apt source entry to derive a deb-src entry from" >&2
    exit 1
  fi
  need_update=1
fi

if [ ${#missing[@]} -gt 0 ] || [ "$need_update" -eq 1 ]; then
  $sudo apt-get update
fi
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
fi
