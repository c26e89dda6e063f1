# Sourced (from the project root) by the scripts that make test streams.
# require_stream_tools SCRIPT BUILD_DIR TOOL...: sets strip_vui to BUILD_DIR/bin/strip_vui,
# building it when it is not there, and ends SCRIPT with a message when a TOOL is missing.
require_stream_tools() {
  local script=$1 build=$2 tool
  shift 2
  strip_vui=$build/bin/strip_vui
  if [ ! -x "$strip_vui" ]; then
    cmake -S . -B "$build" -G Ninja >/dev/null
    cmake --build "$build" --target strip_vui
  fi
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$script: $tool is missing (scripts/setup_packages.sh)" >&2; exit 1; }
  done
}
