#!/usr/bin/env bash
# The same bytes from both hosts: onefile.exe under Wine and the Linux onefile pack and build the
# same application folders, for both targets, and every blob and launcher is compared byte for
# byte. The folders: the hello example as staged, the same with names of other scripts, blanks,
# a hidden file and paths past 260 characters, the same with 3,000 more files, and the greeter
# (--exec). The launchers: the defaults, and with --cached, --console, --uac, --unpack-threads,
# --exec; one more from a blob that the other host packed.
#   same-bytes-test.sh LINUX_ONEFILE ONEFILE_EXE WINE_RUN WINDOWS_TREE NATIVE_TREE
# Both tools find their SDKs beside them (build/windows/sdk, build/native/sdk). Everything is
# written inside one mktemp -d folder.
set -euo pipefail
linux_tool=$1 exe=$2 wine_run=$3 windows_tree=$4 native_tree=$5
work=$(mktemp -d /tmp/onefile-same-bytes.XXXXXX)
case $work in /tmp/onefile-same-bytes.?*) ;; *) echo "same-bytes-test: unexpected folder '$work'"; exit 1 ;; esac
trap 'case $work in /tmp/onefile-same-bytes.?*) rm -rf -- "$work" ;; esac' EXIT
mkdir "$work/home" "$work/tmp" "$work/linux" "$work/windows"
export HOME=$work/home TMPDIR=$work/tmp
w() { printf 'Z:%s' "${1//\//\\}"; }   # a host path as the Windows tool sees it

# The folders, for each target: NAME-TARGET.
stage() {  # NAME TARGET SOURCE
  cp -a "$3" "$work/$1-$2"
}
for target in windows native; do
  tree=$windows_tree
  [ "$target" = native ] && tree=$native_tree
  stage hello "$target" "$tree/examples/hello-app"
  stage greeter "$target" "$tree/examples/greeter-app"
  stage names "$target" "$tree/examples/hello-app"
  stage many "$target" "$tree/examples/hello-app"
  python3 - "$work/names-$target" "$work/many-$target" <<'PY'
import os, sys
names, many = sys.argv[1], sys.argv[2]
def put(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
for name in ["données/élan.txt", "with space/a b c.txt", "日本語/ファイル.txt", "emoji 😀/🎉 party.txt",
             ".hidden", "Ωmega.txt", "Zürich/straße.txt"]:
    put(os.path.join(names, name), name + "\n")
deep = os.path.join(names, *["folder-%d-%s" % (i, "d" * 52) for i in range(5)], "the-file-past-300.txt")
put(deep, "deep\n")
assert len(deep) > 300, len(deep)
for i in range(3000):
    put(os.path.join(many, "many", "%02d" % (i % 30), "f%04d.txt" % i), "x" * (i % 97) + "\n")
PY
done

same=0 differ=0
compare() {  # LABEL FILE: the file as both tools wrote it
  if cmp -s "$work/linux/$2" "$work/windows/$2"; then
    same=$((same + 1))
    printf 'same    %s\n' "$1"
  else
    differ=$((differ + 1))
    printf 'DIFFER  %s (%s)\n' "$1" "$(cmp "$work/linux/$2" "$work/windows/$2" 2>&1 | head -1)"
  fi
}
both() {  # OUT COMMAND ARGS...: the command with both tools, each writing OUT in its own folder
  local out=$1 command=$2
  shift 2
  local linux_args=() windows_args=() arg
  for arg in "$@"; do
    case $arg in
      @*) linux_args+=("$work/${arg#@}"); windows_args+=("$(w "$work/${arg#@}")") ;;
      *) linux_args+=("$arg"); windows_args+=("$arg") ;;
    esac
  done
  (cd "$work/linux" && "$linux_tool" "$command" "${linux_args[@]}" -o "$out") ||
    { echo "  onefile $command failed: $*"; return 0; }
  (cd "$work/windows" && "$wine_run" "$exe" "$command" "${windows_args[@]}" -o "$out") ||
    { echo "  onefile.exe $command failed: $*"; return 0; }
}

for target in windows native; do
  hello=hello.dll greeter=greeter.exe suffix=.exe
  if [ "$target" = native ]; then hello=libhello.so greeter=greeter suffix=; fi
  t=(--target "$target")
  for folder in hello names many; do
    both "$folder-$target.blob" pack "@$folder-$target" --entry "$hello" "${t[@]}"
    compare "pack $folder for $target" "$folder-$target.blob"
    both "$folder$suffix" build "@$folder-$target" --entry "$hello" "${t[@]}"
    compare "build $folder for $target" "$folder$suffix"
  done
  # Each tool's launcher from the blob that the other packed.
  cp "$work/windows/hello-$target.blob" "$work/linux/other.blob"
  cp "$work/linux/hello-$target.blob" "$work/windows/other.blob"
  (cd "$work/linux" && "$linux_tool" build --blob other.blob -o "from-blob$suffix" "${t[@]}")
  (cd "$work/windows" && "$wine_run" "$exe" build --blob other.blob -o "from-blob$suffix" "${t[@]}")
  compare "build --blob of the other host's blob for $target" "from-blob$suffix"
  row=0
  for options in "--cached" "--console --uac as-invoker" "--uac highest-available" "--unpack-threads 4" \
                 "--cached --cache-verify --unpack-threads auto --windowed"; do
    row=$((row + 1))
    # shellcheck disable=SC2086
    both "hello-$row$suffix" build "@hello-$target" --entry "$hello" "${t[@]}" $options
    compare "build hello $options for $target" "hello-$row$suffix"
  done
  both "greeter$suffix" build "@greeter-$target" --exec "$greeter" --exec-arg "{UNPACK_DIR}\\data" --console \
    --uac as-invoker "${t[@]}"
  compare "build greeter --exec for $target" "greeter$suffix"
  both "greeter-cached$suffix" build "@greeter-$target" --exec "$greeter" --cached --console "${t[@]}"
  compare "build greeter --exec --cached for $target" "greeter-cached$suffix"
done

echo "same-bytes-test: $same same, $differ differ"
[ "$differ" = 0 ] && [ "$same" -gt 0 ]
