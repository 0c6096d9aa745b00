# Fetches Debian source packages into a cache folder outside the clone, through a private deb-src
# list derived from the system's own apt entries (host names come from the system's files and
# never live in ours). Sourced by the scripts that build PHP and the peers' extensions.
#
#   source php-zts/debian-source.sh
#   debian_source_init          # once: the apt folder and its list; "update" if the archive answers
#   debian_source_version PKG   # newest source version of PKG (empty when unknown)
#   debian_source_fetch PKG VERSION   # prints a folder holding PKG_VERSION.dsc and its files
#
# Environment: TALLOWCASK_CACHE (default ~/.cache/tallowcask). Fetched sources are kept, keyed by
# package and version, so each build of the same version reuses them. Callers share one lock
# (fd 8) on the apt folder.
cache=${TALLOWCASK_CACHE:-$HOME/.cache/tallowcask}
apt_dir=$cache/apt-src

# The deb-src twin of every entry the system uses, the security archive's among them: its
# sources are the newest of a release's PHP (what the machine's own php8.2 packages are built
# from), and an entry without sources only costs apt a note.
write_sources() {
  local deb822=$apt_dir/php-src.sources one_line=$apt_dir/php-src.list f
  local stanzas=(/dev/null) lines=(/dev/null)
  for f in /etc/apt/sources.list.d/*.sources; do [ ! -f "$f" ] || stanzas+=("$f"); done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do [ ! -f "$f" ] || lines+=("$f"); done
  awk '
    function flush() {
      if (types ~ /(^| )deb( |$)/ && uris != "" && suites != "") {
        printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n", uris, suites, comps
        printf "%s\n", (signed != "" ? "Signed-By: " signed "\n" : "")
      }
      types = uris = suites = comps = signed = ""
    }
    FNR == 1 { flush() }
    /^[ \t]*#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^Types:/ { sub(/^Types:[ \t]*/, ""); types = $0 }
    /^URIs:/ { sub(/^URIs:[ \t]*/, ""); uris = $0 }
    /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
    /^Components:/ { sub(/^Components:[ \t]*/, ""); comps = $0 }
    /^Signed-By:/ { sub(/^Signed-By:[ \t]*/, ""); signed = $0 }
    END { flush() }
  ' "${stanzas[@]}" >"$deb822"
  # The older one-line form: "deb [options] URI SUITE COMPONENT...".
  awk '$1 == "deb" { line = $0; sub(/^deb/, "deb-src", line)
    print line }' "${lines[@]}" >"$one_line"
  [ -s "$deb822" ] || [ -s "$one_line" ] ||
    { echo "tallowcask: debian-source: no apt entry in /etc/apt to derive a deb-src entry from: add the machine's Debian archive to /etc/apt/sources.list.d" >&2; return 1; }
}

apt_opts() {
  echo -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir" \
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o APT::Sandbox::User=root
}

# Returns non-zero when the archive cannot be reached; the lists of an earlier update still serve.
debian_source_init() {
  mkdir -p "$cache" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  exec 8>"$cache/php-zts-apt.lock"
  flock 8
  write_sources || { flock -u 8; return 1; }
  local rc=0
  apt-get $(apt_opts) -qq update >&2 || rc=$?
  flock -u 8
  return "$rc"
}

# Read under the apt folder's lock: another caller's "update" replaces the lists while apt-cache
# would read them.
debian_source_version() {  # debian_source_version PKG
  flock 8
  apt-cache $(apt_opts) showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -n 1 || true
  flock -u 8
}

debian_source_fetch() {  # debian_source_fetch PKG VERSION
  local dir=$cache/src/$1-$2 upstream=${2#*:}
  if [ ! -f "$dir/.complete" ]; then
    flock 8
    if [ ! -f "$dir/.complete" ]; then
      rm -rf "$dir" && mkdir -p "$dir"
      (cd "$dir" && apt-get $(apt_opts) -qq source --download-only "$1=$2" >&2) &&
        touch "$dir/.complete" || { flock -u 8; rm -rf "$dir"; return 1; }
    fi
    flock -u 8
  fi
  echo "$dir"
}

# Unpacks a fetched source (with Debian's patches applied) into DEST, which must not exist.
debian_source_extract() {  # debian_source_extract FOLDER DEST
  dpkg-source --no-check -x "$(ls "$1"/*.dsc | head -n 1)" "$2" >/dev/null
}
