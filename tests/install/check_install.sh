#!/usr/bin/env bash
# Installs a build into a temporary prefix and checks what lands there: exactly the expected
# files, a program that runs, a gzipped manual page that renders without warnings and names every
# option and configuration key, a copyright file in Debian's format that carries LICENSE, and a
# bash completion that offers every option and the layers of a file; then the same in the .deb.
# Usage: check_install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null

expected='bin/tolsow
share/bash-completion/completions/tolsow
share/doc/tolsow/copyright
share/man/man1/tolsow.1.gz'
actual=$(cd "$tmp/prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
[[ "$actual" == "$expected" ]] || fail "installed files differ from the expected list:
$(diff <(echo "$expected") <(echo "$actual") || true)"

bin=$tmp/prefix/bin/tolsow
page=$tmp/prefix/share/man/man1/tolsow.1.gz
copyright=$tmp/prefix/share/doc/tolsow/copyright
completion=$tmp/prefix/share/bash-completion/completions/tolsow

version=$("$bin" --version) || fail "tolsow --version exited with $?"
[[ "$version" =~ ^tolsow\ ([0-9]+\.[0-9]+\.[0-9]+) ]] || fail "unexpected --version: $version"
number=${BASH_REMATCH[1]:-}
# The page is gzipped as Debian does it (-9, no name, no time stamp): the same bytes from the
# same source on every build.
gzip -9n -c "$source/doc/tolsow.1" | cmp -s - "$page" ||
  fail "the installed manual page is not doc/tolsow.1 gzipped with -9n"
zcat "$page" >"$tmp/tolsow.1" || fail "the installed manual page is not gzip"
grep -q "^\.TH TOLSOW 1 [^ ]* \"tolsow $number\"" "$tmp/tolsow.1" ||
  fail "the manual page's .TH line does not name tolsow $number"

# The copyright file: machine-readable, Apache-2.0 for every file, and LICENSE's whole text as
# the license paragraph's continuation lines.
[[ "$(head -n 1 "$copyright")" == \
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
  fail "the copyright file lacks the Format line: $(head -n 1 "$copyright")"
for field in "Upstream-Name: tolsow" "Files: *" "Copyright: " "License: Apache-2.0"; do
  grep -qF -- "$field" "$copyright" || fail "the copyright file has no '$field'"
done
license_text=$(awk '/^License: Apache-2.0$/ { n++; next } n == 2' "$copyright" |
  sed -e 's/^ //' -e 's/^\.$//')
[[ "$license_text" == "$(sed -e 's/[[:space:]]*$//' "$source/LICENSE" | sed -e '/./,$!d')" ]] ||
  fail "the copyright file's license text is not LICENSE:
$(diff <(echo "$license_text") <(sed -e 's/[[:space:]]*$//' "$source/LICENSE" | sed -e '/./,$!d') | head)"
if grep -qvE '^($| .*|[A-Za-z-]+: .*)$' "$copyright"; then
  fail "lines of the copyright file that are no field and no continuation:
$(grep -vnE '^($| .*|[A-Za-z-]+: .*)$' "$copyright" | head)"
fi

# The manual page renders without a warning.
command -v man >/dev/null || { echo "FAIL: man is not installed (scripts/install-deps)" >&2; exit 1; }
MANWIDTH=80 man --warnings -l "$page" >"$tmp/page.txt" 2>"$tmp/warnings.txt" ||
  fail "man -l exited with $?"
[[ -s "$tmp/warnings.txt" ]] && fail "man -l warns:
$(cat "$tmp/warnings.txt")"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS CONFIGURATION ENVIRONMENT "EXIT STATUS" FILES \
  EXAMPLES "SEE ALSO"; do
  grep -q "^$section\$" "$tmp/page.txt" || fail "the manual page has no $section section"
done

# Every option of the help, on the lines of its option list.
options=$("$bin" --help | awk '/^Options:/ { list = 1; next } list && /^$/ { exit }
  list && /^ +-/ { n = split($1, names, ","); for (i = 1; i <= n; i++) print names[i] }')
[[ -n "$options" ]] || fail "no options found in --help"
for option in $options; do
  grep -qF -- "${option//-/\\-}" "$tmp/tolsow.1" || fail "the manual page does not name $option"
done

# Every configuration key the loader reads.
keys=$(sed -n 's/^ *{"\([a-z_]*\)", \(true\|false\),.*/\1/p' "$source/src/tolmir/config/config.cpp")
[[ -n "$keys" ]] || fail "no configuration keys found in config.cpp"
for key in $keys; do
  grep -qE "(^|[^a-z_])${key}([^a-z_]|\$)" "$tmp/tolsow.1" ||
    fail "the manual page does not name key $key"
done

# The bash completion: every option after the program's name, and the layers of the file that
# -c names (or config.toml) after -l.
mkdir "$tmp/work"
printf '[layers.osm]\nupstream_url = "x"\n\n  [ layers.sat-2 ]  # aerial\n[layers.osm.extra]\n' \
  >"$tmp/work/config.toml"
printf '[layers.other]\n' >"$tmp/work/other.toml"
complete_words() {
  (cd "$tmp/work" && bash --norc --noprofile -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()
    _tolsow; printf "%s\n" "${COMPREPLY[@]}"' completion "$completion" "$@")
}
offered=$(complete_words tolsow "")
for option in $options; do
  grep -qxF -- "$option" <<<"$offered" || fail "the completion does not offer $option"
done
[[ "$(complete_words tolsow -l "")" == $'osm\nsat-2' ]] ||
  fail "completion of -l from config.toml: $(complete_words tolsow -l "" | tr '\n' ' ')"
[[ "$(complete_words tolsow --config = other.toml --layer = "")" == other ]] ||
  fail "completion of --layer= from --config=other.toml"

# libcurl is loaded at the first request, not linked; the package still depends on it.
if readelf -d "$bin" | grep -q 'NEEDED.*libcurl'; then
  fail "the program links libcurl: $(readelf -d "$bin" | grep 'NEEDED.*libcurl')"
fi
if command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null; then
  (cd "$build" && cpack -G DEB -B "$tmp/package" >/dev/null 2>&1) || fail "cpack -G DEB exited with $?"
  deb=$(find "$tmp/package" -maxdepth 1 -name '*.deb' | head -n 1)
  depends=$([[ -n "$deb" ]] && dpkg-deb -f "$deb" Depends)
  for package in libc6 libcurl4 ca-certificates; do
    grep -qE "(^|, )$package( |,|\$)" <<<"$depends" ||
      fail "the package's Depends lack $package: $depends"
  done
  # The package holds what the install holds, under /usr.
  contents=$([[ -n "$deb" ]] && dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's|^\./usr/||p' |
    grep -v -e '/$' -e '^$' | LC_ALL=C sort)
  [[ "$contents" == "$expected" ]] || fail "the package's files differ from the expected list:
$(diff <(echo "$expected") <(echo "$contents") || true)"
  mkdir "$tmp/unpacked"
  [[ -n "$deb" ]] && dpkg-deb -x "$deb" "$tmp/unpacked"
  cmp -s "$copyright" "$tmp/unpacked/usr/share/doc/tolsow/copyright" ||
    fail "the package's copyright file differs from the installed one"
  cmp -s "$page" "$tmp/unpacked/usr/share/man/man1/tolsow.1.gz" ||
    fail "the package's manual page differs from the installed one"
fi

[[ $failures -eq 0 ]] || exit 1
echo "install: all checks passed"
