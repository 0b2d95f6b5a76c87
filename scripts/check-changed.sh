#!/usr/bin/env bash
# Checks of the lines and files a change touches, cheap enough for every CI run
# (scripts/test.sh runs both; the whole tree is not held to them).
#
#   bash scripts/check-changed.sh format   # changed lines of src/ tests/ bench/ fuzz/ against .clang-format
#   bash scripts/check-changed.sh tidy     # clang-tidy (.clang-tidy) on the changed .cpp files of src/
#
# The change is everything between a base commit and the working tree
# (uncommitted edits too). The base, first that applies:
#   1. PM_CHECK_BASE, when set (a commit, branch or tag);
#   2. on a branch with commits that main (origin/main, else main) lacks: the
#      commit where it left main, so a branch is checked as a whole;
#   3. else the first parent of HEAD: on main after a merge, everything the
#      merge brought in; after an ordinary commit, that commit.
# A clone without that history (a shallow clone of depth 1) has no base: the
# check says so and passes. The tidy check reads BUILD_DIR's (default build/)
# compile_commands.json, so it runs after the build; JOBS parallel runs, at
# most PM_TIDY_MAX_FILES files (see below).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
cd "$ROOT"

find_base() {
    if [ -n "${PM_CHECK_BASE:-}" ]; then
        git rev-parse --verify -q "${PM_CHECK_BASE}^{commit}" || {
            echo "check-changed: PM_CHECK_BASE=$PM_CHECK_BASE is no commit" >&2
            exit 2
        }
        return 0
    fi
    local main
    for main in origin/main main; do
        if git rev-parse --verify -q "$main^{commit}" >/dev/null && ! git merge-base --is-ancestor HEAD "$main"; then
            git merge-base HEAD "$main" && return 0
        fi
    done
    git rev-parse --verify -q "HEAD^1^{commit}" || true
}

base="$(find_base)"
if [ -z "$base" ]; then
    echo "check-changed: no base commit in this clone (shallow?); nothing checked"
    exit 0
fi

case "${1:-}" in
    format)
        # Only the lines that differ from the base (clang-format widens them to
        # whole statements). Moved files count by their changed lines only
        # (git clang-format would take a moved file as new, every line of it).
        status=0
        while read -r file ranges; do
            [ -f "$file" ] || continue
            args=()
            for r in $ranges; do args+=("--lines=$r"); done
            if ! clang-format "${args[@]}" "$file" | diff -u --label "a/$file" --label "b/$file" "$file" -; then
                status=1
            fi
        done < <(git diff -M -U0 --no-color --no-ext-diff --diff-filter=d "$base" -- \
                     'src/*.h' 'src/*.cpp' 'src/*.inc' 'tests/*.h' 'tests/*.cpp' 'bench/*.h' 'bench/*.cpp' \
                     'fuzz/*.h' 'fuzz/*.cpp' |
                 awk '/^\+\+\+ b\// { if (f != "" && r != "") print f, r; f = substr($0, 7); r = ""; next }
                      /^@@ / { split($3, n, ","); c = substr(n[1], 2) + 0; k = (2 in n) ? n[2] + 0 : 1;
                               if (k > 0) r = r " " c ":" (c + k - 1) }
                      END { if (f != "" && r != "") print f, r }'
                 # New files not yet added: every line.
                 git ls-files --others --exclude-standard -- 'src/*.h' 'src/*.cpp' 'src/*.inc' 'tests/*.h' \
                     'tests/*.cpp' 'bench/*.h' 'bench/*.cpp' 'fuzz/*.h' 'fuzz/*.cpp' |
                     while read -r f; do echo "$f 1:$(($(wc -l <"$f") + 1))"; done)
        if [ "$status" != 0 ]; then
            echo "check-changed: these changed lines differ from .clang-format (since ${base:0:12});"
            echo "  The diff above applies with: bash scripts/check-changed.sh format | patch -p1"
            exit 1
        fi
        echo "check-changed: changed lines follow .clang-format (since ${base:0:12})"
        ;;
    tidy)
        if [ ! -f "$BUILD_DIR/compile_commands.json" ]; then
            echo "check-changed: no $BUILD_DIR/compile_commands.json; build first" >&2
            exit 2
        fi
        mapfile -t files < <({ git diff --name-only --diff-filter=d "$base" -- 'src/*.cpp'; git ls-files --others --exclude-standard -- 'src/*.cpp'; } | sort -u)
        if [ ${#files[@]} -eq 0 ]; then
            echo "check-changed: no changed .cpp file of src/ (since ${base:0:12})"
            exit 0
        fi
        # A file costs about 8 s of one processor (mostly Qt's headers): past
        # PM_TIDY_MAX_FILES (default 6) the newest changed files are checked,
        # so a large merge does not cost CI minutes; 0 checks them all.
        max="${PM_TIDY_MAX_FILES:-6}"
        if [ "$max" -gt 0 ] && [ ${#files[@]} -gt "$max" ]; then
            echo "check-changed: ${#files[@]} changed .cpp files; clang-tidy on the $max changed last (PM_TIDY_MAX_FILES)"
            mapfile -t files < <(for f in "${files[@]}"; do
                                     t="$(git log -1 --format=%ct -- "$f" 2>/dev/null || true)"
                                     echo "${t:-$(date +%s)} $f"  # not committed yet: newest
                                 done | sort -rn | head -n "$max" | cut -d' ' -f2-)
        fi
        echo "check-changed: clang-tidy on ${#files[@]} changed file(s) since ${base:0:12}"
        # The unity build's database names its batches, not the sources.
        python3 "$ROOT/scripts/compile-commands-per-source.py" "$BUILD_DIR" "$BUILD_DIR/tidy-db"
        # Every finding of the checks in .clang-tidy is an error: the tree passes them.
        printf '%s\n' "${files[@]}" | xargs -P "${JOBS:-$(nproc)}" -n 1 \
            clang-tidy -p "$BUILD_DIR/tidy-db" --quiet --warnings-as-errors='*' -extra-arg=-Wno-unknown-warning-option
        ;;
    *)
        echo "usage: $0 format|tidy" >&2
        exit 2
        ;;
esac
