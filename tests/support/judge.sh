# Sourced by the test scripts that outside programs judge; the shell side of
# qv_testing/judge.h. `qv_require_program NAME...`: a missing program fails
# the test under CI or `make test` (QV_REQUIRE_JUDGES=1) and skips it
# elsewhere (exit 77, the scripts' SKIP_RETURN_CODE).
qv_env_on() { [[ -n ${1:-} && $1 != 0 && $1 != false ]]; }

qv_require_program() {
  local name
  for name in "$@"; do
    command -v "$name" >/dev/null 2>&1 && continue
    echo "judge missing: $name (scripts/setup-deps)" >&2
    if qv_env_on "${CI:-}" || qv_env_on "${QV_REQUIRE_JUDGES:-}"; then exit 1; fi
    exit 77
  done
}
