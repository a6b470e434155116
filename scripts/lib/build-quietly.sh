# Sourced by the scripts that build: build_quietly <cmake --build arguments>
# shows only warnings and errors; the second build call fails the caller when
# the first one failed.
build_quietly() {
  cmake --build "$@" 2>&1 | grep -Ev '^\[ *[0-9]+%\]|^-- |Consolidate|Built target' || true
  cmake --build "$@" >/dev/null
}
