#!/bin/sh
# Each room of src/io/ includes only the rooms it may (docs/ARCHITECTURE.md), routing includes
# nothing of io or app, and no include names a header where it no longer is.
set -u
src=$1
status=0
allowed() {
  case $1 in
    sys) echo "sys" ;;
    input | state | console) echo "sys routing $1" ;;
    output) echo "sys routing state output" ;;
  esac
}
for file in "$src"/io/*; do
  case $(basename "$file") in
    sys | input | output | state | console) [ -d "$file" ] && continue ;;
  esac
  echo "$file is in no room of io"
  status=1
done
for room in sys input output state console; do
  ok=$(allowed "$room")
  for file in "$src"/io/"$room"/*; do
    for header in $(sed -n 's|^#include "\([^"]*\)".*|\1|p' "$file"); do
      case $header in
        io/*/*) used=${header#io/} used=${used%%/*} ;;
        routing/*) used=routing ;;
        *) used=$header ;;
      esac
      case " $ok " in
        *" $used "*) ;;
        *) echo "$file includes $used, which io/$room may not use"; status=1 ;;
      esac
    done
  done
done
if grep -n '^#include "\(io\|app\)/' "$src"/routing/*; then
  echo "routing includes io or app"
  status=1
fi
for file in $(grep -rl '^#include "' "$src"); do
  for header in $(sed -n 's|^#include "\([^"]*\)".*|\1|p' "$file"); do
    if [ ! -f "$src/$header" ] && [ ! -f "$(dirname "$file")/$header" ]; then
      echo "$file includes $header, which is not there"
      status=1
    fi
  done
done
exit $status
