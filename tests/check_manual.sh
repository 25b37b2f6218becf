#!/bin/sh
# The manual page renders without a single warning, and with every section a reader looks for.
# Exit status 77 tells CTest the check was skipped.
set -u
page=$1
if ! command -v man >/dev/null 2>&1; then
  echo "skipped: man is not installed (Debian: apt-get install man-db)"
  exit 77
fi
rendered=$(mktemp) || exit 1
trap 'rm -f "$rendered"' EXIT
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >"$rendered")
status=$?
if [ "$status" -ne 0 ] || [ -n "$warnings" ]; then
  echo "man -l $page, exit status $status:"
  printf '%s\n' "$warnings"
  exit 1
fi
for section in NAME SYNOPSIS DESCRIPTION ARGUMENTS FILES "TEXT CONVENTIONS" "EXIT STATUS" \
  DIAGNOSTICS EXAMPLES; do
  if ! grep -qx "$section" "$rendered"; then
    echo "the rendered page has no section $section"
    exit 1
  fi
done
