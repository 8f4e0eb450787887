# Sourced by the compare scripts: median_range LABEL RATIO... prints
# "median LABEL m (range min-max)" of the ratios.
median_range() {
  local label=$1
  shift
  printf '%s\n' "$@" | sort -n | awk -v label="$label" '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "median %s %.3f (range %.3f-%.3f)\n", label, m, v[1], v[NR] }'
}
