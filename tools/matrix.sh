#!/usr/bin/env bash
# Install the project with its own build (pip install ".[test]") into a fresh virtual
# environment of every CPython 3.6 or newer that pyenv lists, and run the whole test suite
# in each.  Every interpreter gets its own copy of the work tree, so the builds can run side
# by side.
#
#   bash tools/matrix.sh              every CPython that pyenv lists
#   bash tools/matrix.sh --ci         the oldest, the default (python3) and the newest
#   bash tools/matrix.sh --jobs 2     at most two interpreters at a time (default 4)
#   bash tools/matrix.sh --portable   the portable build (VK_RTLS_PORTABLE=1) under the
#                                     newest CPython alone
#
# Without pyenv the matrix is the default python3 alone.  Exits non-zero unless every
# interpreter installed the project and passed.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

subset=all
jobs=4
while [ $# -gt 0 ]; do
    case "$1" in
        --ci) subset=ci ;;
        --portable) subset=newest; export VK_RTLS_PORTABLE=1 ;;
        --jobs) jobs=$2; shift ;;
        -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "matrix.sh: unknown argument: $1" >&2; exit 2 ;;
    esac
    shift
done

# The interpreters, oldest first, as "version path" lines.
interpreters() {
    local root version
    if command -v pyenv >/dev/null 2>&1; then
        root=$(pyenv root)
        for version in $(pyenv versions --bare --skip-aliases 2>/dev/null || pyenv versions --bare); do
            case "$version" in
                3.[6-9].*|3.[1-9][0-9].*)
                    [ -x "$root/versions/$version/bin/python" ] &&
                        echo "$version $root/versions/$version/bin/python" ;;
            esac
        done
    fi
    python3 -c 'import platform, sys; print(platform.python_version(), sys.executable)'
}

all=$(interpreters | sort -t. -k1,1n -k2,2n -k3,3n | awk '!seen[$1]++')
if [ "$subset" = ci ]; then
    default=$(python3 -c 'import platform; print(platform.python_version())')
    selected=$(printf '%s\n' "$all" | awk -v d="$default" 'NR == 1 || $1 == d {print} {last = $0} END {print last}' | awk '!seen[$1]++')
elif [ "$subset" = newest ]; then
    selected=$(printf '%s\n' "$all" | tail -n 1)
else
    selected=$all
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The work tree as it stands, committed or not, without build products or environments.
snapshot() {
    local dest=$1
    mkdir -p "$dest"
    (cd "$repo" && git ls-files -z --cached --others --exclude-standard |
        xargs -0 cp --parents -t "$dest" 2>/dev/null) ||
        (cd "$repo" && tar --exclude='./.venv*' --exclude='./build' --exclude='./.git' -cf - . | tar -xf - -C "$dest")
}

run_one() {
    local version=$1 python=$2 dir="$work/$1"
    snapshot "$dir/src"
    local status=0
    {
        "$python" -m venv "$dir/venv" &&
        (cd "$dir/src" && "$dir/venv/bin/python" -m pip install -q ".[test]") &&
        (cd "$dir/src" && "$dir/venv/bin/python" -m pytest -q -p no:cacheprovider)
    } >"$dir.log" 2>&1 || status=$?
    echo "$status" >"$dir.status"
}

echo "matrix: $(printf '%s\n' "$selected" | awk '{printf "%s ", $1}')($jobs at a time${VK_RTLS_PORTABLE:+, VK_RTLS_PORTABLE=$VK_RTLS_PORTABLE})"
started=$SECONDS
for line in $(printf '%s\n' "$selected" | tr ' ' '='); do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
        sleep 1
    done
    run_one "${line%%=*}" "${line#*=}" &
done
wait

failed=0
for version in $(printf '%s\n' "$selected" | awk '{print $1}'); do
    if [ "$(cat "$work/$version.status" 2>/dev/null)" = 0 ]; then
        echo "  CPython $version: $(tail -n 1 "$work/$version.log")"
    else
        failed=$((failed + 1))
        echo "  CPython $version: FAILED"
        tail -n 40 "$work/$version.log" | sed 's/^/    /'
    fi
done
echo "matrix: $(printf '%s\n' "$selected" | wc -l) interpreter(s), $failed failed, $((SECONDS - started)) s"
[ "$failed" -eq 0 ]
