#!/usr/bin/env bash
# make-tree.sh DIR: a folder of a few hundred files of mixed sizes (empty to a few MB), nested
# folders, names with blanks and non-ASCII letters; the same tree for the same seed.
set -euo pipefail
dir=$1
rm -rf "$dir.tmp" && mkdir -p "$dir.tmp"
bytes() {  # bytes N SEED: N reproducible bytes
  openssl enc -aes-128-ctr -nosalt -pass "pass:$2" -pbkdf2 -in /dev/zero 2>/dev/null | head -c "$1" || true
}
folders=("" "lib" "lib/deep/er/still deeper" "données" "Ünïcödé folder" "with blank" "data/a" "data/b/c")
sizes=(0 1 2 100 4095 4096 32767 32768 32769 65536 131071 131072 131073 300000)
n=0
for folder in "${folders[@]}"; do
  mkdir -p "$dir.tmp/$folder"
  for i in $(seq 1 36); do
    size=${sizes[$(((n * 7 + i) % ${#sizes[@]}))]}
    name="file $n-$i.bin"
    ((i % 5 == 0)) && name="naïve-$n-$i.txt"
    ((i % 9 == 0)) && name="ÆØÅ $n $i"
    bytes "$size" "$n-$i" >"$dir.tmp/$folder/$name"
    n=$((n + 1))
  done
done
for big in 1 2; do bytes $((big * 1500000 + 12345)) "big$big" >"$dir.tmp/lib/big $big.dat"; done
rm -rf "$dir" && mv "$dir.tmp" "$dir"
