#!/usr/bin/env bash
# Test fixtures that `onefile pack` will not make: damaged blobs and a blob without records.
#   make-blob.sh damage magic|kind|cut IN OUT    (cut: the blob ends in the middle of its frame)
#   make-blob.sh empty OUT                       (the end record is the only thing in the stream)
#   make-blob.sh no-end OUT NAME                 (one record, then the stream stops: no end record)
#   make-blob.sh names OUT NAME...               (one record "x" per name, as given, names the
#                                                 packer refuses included)
#   make-blob.sh raw-app DIR ENTRY               (ENTRY and raw.bin, 300000 incompressible bytes)
#   make-blob.sh bulk-app DIR ENTRY COUNT SIZE   (ENTRY and COUNT incompressible files of SIZE
#                                                bytes in folders of 100, for a long unpacking)
#   make-blob.sh picture OUT WIDTH HEIGHT RRGGBB (a 24-bit PNG of one colour, a white band across
#                                                its middle)
#   make-blob.sh flip raw|compressed|checksum|pad IN OUT RAW_FILE
#                                                (one bit flipped in a raw block that carries RAW_FILE,
#                                                in the first, compressed block, or in the checksum;
#                                                pad: three bytes inserted between frame and end byte)
set -euo pipefail
trailer() {  # u64 little-endian of $1
  local n=$1 i out=""
  for i in 0 1 2 3 4 5 6 7; do out+=$(printf '\\%03o' $(((n >> (8 * i)) & 255))); done
  printf "$out"
}
frame_blob() {  # stdin: record stream -> $1: the whole blob
  local out=$1 tmp
  tmp=$(mktemp)
  { printf 'QZY'; zstd -q -c --no-check; printf '\0'; } >"$tmp"
  { cat "$tmp"; trailer "$(stat -c %s "$tmp")"; } >"$out.tmp"
  rm -f "$tmp"
  mv "$out.tmp" "$out"
}
utf16() {  # $1 as UTF-16LE printf escapes
  printf '%s' "$1" | iconv -f UTF-8 -t UTF-16LE | od -An -v -tx1 | tr -d ' \n' | sed 's/../\\x&/g'
}
case $1 in
  damage)
    cp "$3" "$4.tmp"
    case $2 in
      magic) printf 'X' | dd of="$4.tmp" bs=1 seek=0 conv=notrunc status=none ;;
      kind) printf 'Z' | dd of="$4.tmp" bs=1 seek=2 conv=notrunc status=none ;;
      cut) truncate -s $(($(stat -c %s "$4.tmp") / 2)) "$4.tmp" ;;
    esac
    mv "$4.tmp" "$4" ;;
  empty) printf '\0\0' | frame_blob "$2" ;;
  bulk-app)
    rm -rf "$2"
    mkdir -p "$2"
    cp "$3" "$2/"
    python3 - "$2" "$4" "$5" <<'EOF'
import os, random, sys
folder, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(28)
for i in range(count):
    sub = os.path.join(folder, "bulk", "d%03d" % (i // 100))
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, "f%05d.bin" % i), "wb") as f:
        f.write(rng.randbytes(size))
EOF
    ;;
  picture)
    python3 - "$2" "$3" "$4" "$5" <<'EOF'
import struct, sys, zlib
out, width, height, colour = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), bytes.fromhex(sys.argv[4])
rows = b"".join(b"\0" + (b"\xff\xff\xff" if abs(y - height // 2) < height // 10 else colour) * width
                for y in range(height))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
       chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
open(out + ".tmp", "wb").write(png)
EOF
    mv "$2.tmp" "$2" ;;
  raw-app)
    mkdir -p "$2"
    cp "$3" "$2/"
    python3 -c 'import random, sys; sys.stdout.buffer.write(random.Random(18).randbytes(300000))' >"$2/raw.bin" ;;
  flip)
    python3 - "$2" "$3" "$4.tmp" "$5" <<'EOF'
import sys
kind, source, target, raw_file = sys.argv[1:5]
blob = bytearray(open(source, "rb").read())
frame_end = len(blob) - 9
if kind == "raw":
    sample = open(raw_file, "rb").read()[150000:150032]
    at = bytes(blob).find(sample)
    assert at > 0, "the raw file is not stored as it is"
    at += 16
elif kind == "compressed":
    assert (blob[9] >> 1) & 3 == 2, "the first block is not a compressed one"
    at = 9 + 3 + 20
elif kind == "checksum":
    assert blob[7] & 0x04, "the frame has no checksum"
    at = frame_end - 1
if kind == "pad":
    blob[frame_end:frame_end] = b"pad"
    blob[-8:] = (len(blob) - 8).to_bytes(8, "little")
else:
    blob[at] ^= 0x10
open(target, "wb").write(blob)
EOF
    mv "$4.tmp" "$4" ;;
  no-end)
    name=$(utf16 "$3")
    { printf "$name"; printf '\0\0'; trailer 5; printf 'hello'; } | frame_blob "$2" ;;
  names)
    out=$2
    shift 2
    { for name in "$@"; do printf "$(utf16 "$name")"; printf '\0\0'; trailer 1; printf 'x'; done
      printf '\0\0'; } | frame_blob "$out" ;;
esac
