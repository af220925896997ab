#!/usr/bin/env bash
# onefile build --sign-cert/--sign-key and onefile verify, on a Windows launcher:
#   sign-test.sh TOOL SDK APP_DIR ENTRY WINE_RUN
# A certificate made here with openssl signs the launcher; osslsigncode verifies it against that
# certificate, the signed launcher still runs under Wine, and one changed payload byte breaks
# the signature. Refused inputs give one line, a non-zero status and no output file.
set -euo pipefail
tool=$1 sdk=$2 app=$3 entry=$4 wine_run=$5
for p in openssl osslsigncode; do
  command -v "$p" >/dev/null || { echo "sign-test: $p is not installed (scripts/setup installs it)"; exit 1; }
done
work=$(mktemp -d)
case $work in /tmp/*|"${TMPDIR:-/tmp}"/*) ;; *) echo "sign-test: unexpected temporary folder '$work'"; exit 1;; esac
trap 'rm -rf -- "$work"' EXIT
cd "$work"
fails=0 passes=0
check() { if "$@"; then passes=$((passes + 1)); else echo "FAILED: $*"; fails=$((fails + 1)); fi; }
check_not() { if "$@"; then echo "FAILED (succeeded): $*"; fails=$((fails + 1)); else passes=$((passes + 1)); fi; }
has() { grep -qF -- "$2" "$1" || { echo "  '$2' not in $1:"; sed 's/^/    /' "$1"; return 1; }; }

make_cert() {  # NAME: NAME.pem (certificate) and NAME.key
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 2 \
    -subj "/CN=Onefile test $1" >/dev/null 2>&1
}
make_cert signer
make_cert other
echo secret >pass.txt
openssl pkey -in signer.key -aes256 -passout file:pass.txt -out signer-encrypted.key
mkdir out
# The tool runs with osslsigncode alone on its PATH: no compiler, linker or resource compiler.
mkdir bin
ln -s "$(command -v osslsigncode)" bin/osslsigncode
onefile() { PATH=$work/bin "$tool" "$@"; }

# 1. Signed, verified, still runs.
onefile build "$app" --entry "$entry" -o out/signed.exe --sdk "$sdk" --sign-cert signer.pem --sign-key signer.key
check osslsigncode verify -in out/signed.exe -CAfile signer.pem >verify.log 2>&1
check onefile verify out/signed.exe --ca-file signer.pem >onefile-verify.log
check has onefile-verify.log "signature: valid"
check has onefile-verify.log "covered by the signature's digest"
"$wine_run" out/signed.exe one >run.log 2>&1 || true
check has run.log "resources entry ran with 2 arguments"

# An encrypted key with its password file signs as well.
check onefile build "$app" --entry "$entry" -o out/encrypted.exe --sdk "$sdk" \
  --sign-cert signer.pem --sign-key signer-encrypted.key --sign-pass-file pass.txt
check osslsigncode verify -in out/encrypted.exe -CAfile signer.pem >/dev/null 2>&1

# An unsigned launcher has no signature to show.
onefile build "$app" --entry "$entry" -o out/unsigned.exe --sdk "$sdk"
check_not onefile verify out/unsigned.exe >unsigned.log
check has unsigned.log "signature: none"

# 2. One payload byte changed: the signature no longer holds.
read -r size offset < <(sed -n 's/^payload: \([0-9]*\) bytes at offset \([0-9]*\),.*/\1 \2/p' onefile-verify.log)
cp out/signed.exe changed.exe
python3 - changed.exe $((offset + size / 2)) <<'PY'
import sys
path, at = sys.argv[1], int(sys.argv[2])
with open(path, 'r+b') as f:
    f.seek(at); b = f.read(1); f.seek(at); f.write(bytes([b[0] ^ 0xff]))
PY
check test "$(cmp -l out/signed.exe changed.exe | wc -l)" = 1
check_not osslsigncode verify -in changed.exe -CAfile signer.pem >/dev/null 2>&1
check_not onefile verify changed.exe --ca-file signer.pem >changed.log
check has changed.log "signature: not valid"

# 3. Refused inputs: one line on standard error, status not 0, nothing in out/.
mkdir refused
refuse() {  # MESSAGE ENV... -- ARGS...
  local message=$1; shift
  local env=()
  while [ "$1" != -- ]; do env+=("$1"); shift; done; shift
  local status=0
  env PATH="$work/bin" "${env[@]}" "$tool" build "$app" --entry "$entry" -o refused/app.exe --sdk "$sdk" "$@" \
    >refused.out 2>refused.err || status=$?
  check test "$status" -ne 0
  check test "$(wc -l <refused.err)" = 1
  check has refused.err "$message"
  check test -z "$(ls -A refused)"
}
refuse "cannot read the certificate" -- --sign-cert missing.pem --sign-key signer.key
refuse "cannot read the key" -- --sign-cert signer.pem --sign-key missing.key
refuse "holds no certificate" -- --sign-cert pass.txt --sign-key signer.key
refuse "does not belong to the certificate" -- --sign-cert signer.pem --sign-key other.key
refuse "an encrypted key needs --sign-pass-file" -- --sign-cert signer.pem --sign-key signer-encrypted.key
refuse "osslsigncode not found on PATH" PATH=/nonexistent -- --sign-cert signer.pem --sign-key signer.key
refuse "--uac must be as-invoker, highest-available or require-administrator" -- --uac admin
refuse "give either --console or --windowed" -- --console --windowed

echo "sign-test: $passes passed, $fails failed"
[ "$fails" = 0 ]
