#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# scripts/check-spdx and scripts/add-spdx on a throwaway repository of one file of each kind:
# which files they pick, where the line goes, that a second run changes nothing, and that a line
# in the wrong place is reported rather than doubled.
# Usage: spdx_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/perch-spdx-test.XXXXXX")
trap 'rm -rf "$work" "$work.err"' EXIT
cd "$work"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# expect_file PATH CONTENT: PATH holds exactly CONTENT (printf format, so \n ends lines).
expect_file() {
  # shellcheck disable=SC2059 # the content is the format
  diff -u <(printf "$2") "$1" >/dev/null || {
    fail "$1 is not as expected:"
    # shellcheck disable=SC2059
    diff -u <(printf "$2") "$1" >&2 || true
  }
}

readonly cpp_line="// SPDX-License-Identifier: Apache-2.0"
readonly hash_line="# SPDX-License-Identifier: Apache-2.0"

git init -q .
mkdir -p scripts src/inc cmake sub data fuzz/corpus
cp "$source_dir/scripts/check-spdx" "$source_dir/scripts/add-spdx" scripts/
# As they are before they carry the line themselves.
sed -i '2{/SPDX-License-Identifier/d}' scripts/check-spdx scripts/add-spdx
printf 'int x;\n' >src/a.cpp
printf '// What b is.\n#pragma once\n' >src/inc/b.hpp
printf '#define V "@V@"\n' >cmake/v.hpp.in
: >src/empty.cpp
printf 'int z;' >src/no_newline.cpp
printf '%s\nint kept;\n' "$cpp_line" >src/already.cpp
printf 'cmake_minimum_required(VERSION 3.25)\n' >CMakeLists.txt
printf 'add_subdirectory(x)\n' >sub/CMakeLists.txt
printf 'set(A 1)\n' >cmake/a.cmake
printf '@PACKAGE_INIT@\n' >cmake/c-config.cmake.in
printf 'prefix=@P@\n' >cmake/p.pc.in
printf '#!/usr/bin/env bash\necho run\n' >scripts/tool
chmod +x scripts/tool
printf '#!/bin/sh' >scripts/one_line
chmod +x scripts/one_line
# Not source files: a shebang in a file that is not executable, data, JSON, an untracked file.
printf '#!not a script\n' >fuzz/corpus/seed
printf '{"a": 1}\n' >data/presets.json
printf 'text\n' >README.md
git add -A
printf 'int untracked;\n' >src/untracked.cpp

# Everything lacking the line is listed, nothing else; the check fails.
expected_missing="cpp	cmake/v.hpp.in
cpp	src/a.cpp
cpp	src/empty.cpp
cpp	src/inc/b.hpp
cpp	src/no_newline.cpp
hash	CMakeLists.txt
hash	cmake/a.cmake
hash	cmake/c-config.cmake.in
hash	cmake/p.pc.in
hash	sub/CMakeLists.txt
script	scripts/add-spdx
script	scripts/check-spdx
script	scripts/one_line
script	scripts/tool"
missing=$(scripts/check-spdx --missing | sort)
[ "$missing" = "$expected_missing" ] || fail "check-spdx --missing listed:
$missing"
if scripts/check-spdx 2>"$work.err"; then fail "check-spdx passed with files lacking the line"; fi
grep -q '^  src/a.cpp$' "$work.err" || fail "check-spdx did not name src/a.cpp: $(cat "$work.err")"

scripts/add-spdx >/dev/null || fail "add-spdx failed"
expect_file src/a.cpp "$cpp_line\nint x;\n"
expect_file src/inc/b.hpp "$cpp_line\n// What b is.\n#pragma once\n"
expect_file cmake/v.hpp.in "$cpp_line\n#define V \"@V@\"\n"
expect_file src/empty.cpp "$cpp_line\n"
expect_file src/no_newline.cpp "$cpp_line\nint z;"
expect_file src/already.cpp "$cpp_line\nint kept;\n"
expect_file CMakeLists.txt "$hash_line\ncmake_minimum_required(VERSION 3.25)\n"
expect_file sub/CMakeLists.txt "$hash_line\nadd_subdirectory(x)\n"
expect_file cmake/a.cmake "$hash_line\nset(A 1)\n"
expect_file cmake/c-config.cmake.in "$hash_line\n@PACKAGE_INIT@\n"
expect_file cmake/p.pc.in "$hash_line\nprefix=@P@\n"
expect_file scripts/tool "#!/usr/bin/env bash\n$hash_line\necho run\n"
expect_file scripts/one_line "#!/bin/sh\n$hash_line\n"
expect_file fuzz/corpus/seed "#!not a script\n"
expect_file data/presets.json "{\"a\": 1}\n"
expect_file README.md "text\n"
expect_file src/untracked.cpp "int untracked;\n"
[ -x scripts/tool ] || fail "add-spdx dropped the executable bit of scripts/tool"
[ "$(sed -n 2p scripts/check-spdx)" = "$hash_line" ] || fail "add-spdx missed its own neighbour"
scripts/check-spdx || fail "check-spdx failed after add-spdx"

# A second run changes nothing.
before=$(git ls-files -z | xargs -0 sha256sum)
scripts/add-spdx >/dev/null || fail "a second add-spdx failed"
[ "$(git ls-files -z | xargs -0 sha256sum)" = "$before" ] || fail "a second add-spdx changed files"

# A line in the wrong place is reported, not doubled.
printf 'int y;\n%s\n' "$cpp_line" >src/misplaced.cpp
git add src/misplaced.cpp
if scripts/add-spdx >/dev/null 2>"$work.err"; then fail "add-spdx accepted a misplaced line"; fi
grep -q 'src/misplaced.cpp' "$work.err" || fail "add-spdx did not name the misplaced file"
expect_file src/misplaced.cpp "int y;\n$cpp_line\n"
if scripts/check-spdx 2>/dev/null; then fail "check-spdx passed a misplaced line"; fi

[ "$failures" -eq 0 ] || exit 1
echo "spdx scripts: all cases passed"
