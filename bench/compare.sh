#!/usr/bin/env bash
# Encrypts one corpus with lockvane-cli and with the tools a user might pick
# instead, then extracts every result again, all in one run, and prints wall
# time, CPU time, throughput, output size and peak memory for each, plus the
# ratios the performance goals are stated in.
#
#   bench/compare.sh [--corpus DIR | --size-mb N] [--build DIR] [--work DIR] [--runs N] [--skip-slow]
#
# Without --corpus a corpus of --size-mb MB (default 300) is generated with
# bench/make_corpus.py into the work folder (kept between runs). The page
# cache is warmed before each tool by reading the corpus once. Each tool
# runs --runs times (default 1) and the fastest run is reported. Peers that
# are not installed (7z, gpg + zstd, makeself) are skipped; --skip-slow
# leaves out 7-Zip at its default level (well under 1 MB/s on two cores).
# One CBC chain's speed in memory, the yardstick of the no-compress goals,
# comes from the build's cipher_bench in the same run. Format 2 (when the
# build's lockvane-cli has --format) is measured as run and again without
# its one Argon2id derivation per seal and per open, which the build's
# format2_kdf_time times on its own line; tar | zstd -3 -T0 | age (a fresh
# age-keygen key in the work folder) is its yardstick; because a shared
# machine drifts more than the goals' margins, format 2 and the age pipeline
# are also timed in paired rounds (2 x --runs + 1), each round with its own
# derivation timed just before, and judged by the median ratio. When the
# build has the Windows stub and Wine is installed, the corpus is also
# sealed for windows-x86_64 and opened under Wine, checked against the
# corpus.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
build="$repo/build-perf"
work="${TMPDIR:-/tmp}/lockvane-bench"
corpus=""
size_mb=300
runs=1
skip_slow=0
while (($#)); do
  case "$1" in
    --corpus) corpus="$2"; shift 2 ;;
    --size-mb) size_mb="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --skip-slow) skip_slow=1; shift ;;
    -h|--help) sed -n '2,26p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 64 ;;
  esac
done

cli="$build/bin/lockvane-cli"
[ -x "$cli" ] || { echo "build lockvane-cli first (cmake --build $build --target lockvane_cli_program unsealer joiner)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (scripts/setup.sh installs it)" >&2; exit 1; }

mkdir -p "$work"
if [ -z "$corpus" ]; then
  corpus="$work/corpus-${size_mb}"
  [ -d "$corpus" ] || python3 "$here/make_corpus.py" "$corpus" --size-mb "$size_mb"
fi
corpus="$(cd "$corpus" && pwd)"
parent="$(dirname "$corpus")"
base="$(basename "$corpus")"
out="$work/out"
rm -rf "$out"
mkdir -p "$out"
pass="bench-passphrase-1"
printf '%s\n' "$pass" > "$work/pass.txt"
export LOCKVANE_REGISTRY="$work/registry"

input_bytes=$(du -sb --apparent-size "$corpus" | cut -f1)
cpus=$(nproc)

warm() { find "$1" -type f -print0 | xargs -0 cat > /dev/null; }

# measure NAME INPUT_BYTES OUTPUT_PATH COMMAND... : runs under /usr/bin/time -v
# and appends one row to $rows. The command may be a bash -c pipeline.
# $before_each, when set, runs before every repetition (untimed).
rows=()
before_each=
declare -A speed best_wall_of best_out_of
measure() {
  local name="$1" bytes="$2" output="$3"; shift 3
  local best_wall="" line
  for ((r = 0; r < runs; r++)); do
    [ -n "$before_each" ] && $before_each
    # Every tool writes a new file: replacing an old one would add the cost
    # of freeing it to some tools and not others.
    [ -n "$output" ] && rm -f "$output" && sync
    local tlog="$work/time.log"
    if ! /usr/bin/time -v -o "$tlog" "$@" > "$work/cmd.out" 2>&1; then
      echo "$name failed:" >&2; tail -5 "$work/cmd.out" >&2; cat "$tlog" >&2 || true
      return 0
    fi
    local wall user sys rss
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,a,":"); s=0; for(i=1;i<=n;i++) s=s*60+a[i]; print s}' "$tlog")
    user=$(awk -F': ' '/User time/ {print $2}' "$tlog")
    sys=$(awk -F': ' '/System time/ {print $2}' "$tlog")
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$tlog")
    if [ -z "$best_wall" ] || awk -v a="$wall" -v b="$best_wall" 'BEGIN{exit !(a<b)}'; then
      best_wall="$wall"
      local size="-"
      [ -n "$output" ] && size=$(du -sb --apparent-size "$output" | cut -f1)
      line=$(awk -v n="$name" -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss" -v b="$bytes" -v o="$size" 'BEGIN {
        mbs = (w > 0) ? b / 1e6 / w : 0
        osz = (o == "-") ? "-" : sprintf("%.1f", o / 1e6)
        printf "%-34s %8.2f %8.2f %9.1f %10s %9.1f\n", n, w, u + s, mbs, osz, r / 1024 }')
      speed["$name"]=$(awk -v b="$bytes" -v w="$wall" 'BEGIN{ if (w > 0) printf "%.3f", b / 1e6 / w; else print 0 }')
      best_wall_of["$name"]="$wall"
      best_out_of["$name"]="$size"
    fi
  done
  rows+=("$line")
  echo "  $line" >&2
}

# without_kdf NAME NEW_NAME INPUT_BYTES: a row for NAME's best run less one
# Argon2id derivation ($kdf seconds of wall), as if the key had been at
# hand. CPU and peak memory are left out: the derivation's time was taken
# in another process, and its 256 MiB are most of the peak.
without_kdf() {
  local name="$1" new="$2" bytes="$3"
  [ -n "$kdf" ] && [ -n "${best_wall_of[$name]:-}" ] || return 0
  local line
  line=$(awk -v n="$new" -v w="${best_wall_of[$name]}" -v k="$kdf" -v b="$bytes" -v o="${best_out_of[$name]}" 'BEGIN {
    w -= k; if (w < 0.001) w = 0.001
    osz = (o == "-") ? "-" : sprintf("%.1f", o / 1e6)
    printf "%-34s %8.2f %8s %9.1f %10s %9s\n", n, w, "-", b / 1e6 / w, osz, "-" }')
  speed["$new"]=$(awk -v b="$bytes" -v w="${best_wall_of[$name]}" -v k="$kdf" 'BEGIN{ w -= k; if (w < 0.001) w = 0.001; printf "%.3f", b / 1e6 / w }')
  rows+=("$line")
  echo "  $line" >&2
}

header() { printf "%-34s %8s %8s %9s %10s %9s\n" "$1" "wall s" "CPU s" "MB/s" "out MB" "RSS MiB"; }

echo "corpus: $corpus ($(awk -v b="$input_bytes" 'BEGIN{printf "%.1f", b/1e6}') MB, $(find "$corpus" -type f | wc -l) files), $cpus CPUs" >&2

# Format 2 is measured only by a lockvane-cli that can write it.
format2=0
"$cli" encrypt --help 2> /dev/null | grep -q -- '--format' && format2=1
# Its one Argon2id derivation at the default cost, timed alone (fastest of
# three), to be taken off its seal and open times.
kdf=""
if ((format2)) && [ -x "$build/bin/format2_kdf_time" ]; then
  kdf=$("$build/bin/format2_kdf_time" 3 2> /dev/null) || kdf=""
fi
have_age=0
if command -v zstd > /dev/null && command -v age > /dev/null && command -v age-keygen > /dev/null; then
  have_age=1
  age_key="$work/age.key"
  [ -s "$age_key" ] || { rm -f "$age_key"; age-keygen -o "$age_key" 2> /dev/null; }
  age_recipient=$(age-keygen -y "$age_key")
fi

# --- Encryption -----------------------------------------------------------
enc_rows_start=${#rows[@]}
warm "$corpus"
measure "lockvane-cli (compressed)" "$input_bytes" "$out/lv.exe" \
  "$cli" encrypt -d "$out" -o "$out/lv.exe" --overwrite --passphrase-file "$work/pass.txt" "$corpus"
warm "$corpus"
measure "lockvane-cli --no-compress" "$input_bytes" "$out/lv-stored.exe" \
  "$cli" encrypt -d "$out" -o "$out/lv-stored.exe" --overwrite --no-compress --passphrase-file "$work/pass.txt" "$corpus"
large_dir="$corpus/large"
if [ -d "$large_dir" ]; then
  large_bytes=$(du -sb --apparent-size "$large_dir" | cut -f1)
  small_bytes=$(du -sb --apparent-size "$corpus/small" | cut -f1)
  video="$large_dir/video.bin"
  video_bytes=$(stat -c %s "$video")
  warm "$corpus"
  measure "lockvane-cli large files only" "$large_bytes" "$out/lv-large.exe" \
    "$cli" encrypt -d "$out" -o "$out/lv-large.exe" --overwrite --passphrase-file "$work/pass.txt" "$large_dir"
  measure "lockvane-cli small files only" "$small_bytes" "$out/lv-small.exe" \
    "$cli" encrypt -d "$out" -o "$out/lv-small.exe" --overwrite --passphrase-file "$work/pass.txt" "$corpus/small"
  measure "lockvane-cli --no-compress 1 file" "$video_bytes" "$out/lv-one.exe" \
    "$cli" encrypt -d "$out" -o "$out/lv-one.exe" --overwrite --no-compress --passphrase-file "$work/pass.txt" "$video"
fi
if command -v zstd > /dev/null && command -v gpg > /dev/null; then
  export GNUPGHOME="$work/gnupg"; mkdir -p "$GNUPGHOME"; chmod 700 "$GNUPGHOME"
  warm "$corpus"
  measure "tar | zstd -3 | gpg --symmetric" "$input_bytes" "$out/tar.zst.gpg" bash -c \
    "tar -C '$parent' -cf - '$base' | zstd -3 -q -c | gpg --batch --yes --pinentry-mode loopback --passphrase '$pass' --symmetric --compress-algo none -o '$out/tar.zst.gpg'"
fi
if ((format2)); then
  warm "$corpus"
  measure "lockvane-cli --format 2" "$input_bytes" "$out/lv2.exe" \
    env LOCKVANE_PASSPHRASE="$pass" "$cli" encrypt --format 2 -d "$out" -o "$out/lv2.exe" --overwrite "$corpus"
  without_kdf "lockvane-cli --format 2" "lockvane-cli --format 2 -Argon2id" "$input_bytes"
fi
if ((have_age)); then
  warm "$corpus"
  measure "tar | zstd -3 -T0 | age" "$input_bytes" "$out/tar.zst.age" bash -c \
    "tar -C '$parent' -cf - '$base' | zstd -3 -T0 -q -c | age -r '$age_recipient' -o '$out/tar.zst.age'"
fi
if command -v 7z > /dev/null; then
  warm "$corpus"
  rm -f "$out/7z-mx1.exe"
  measure "7z SFX -mx=1" "$input_bytes" "$out/7z-mx1.exe" \
    7z a -bd -sfx -p"$pass" -mhe=on -mx=1 "$out/7z-mx1.exe" "$corpus"
  if ((skip_slow == 0)); then
  warm "$corpus"
  rm -f "$out/7z-mx5.exe"
  measure "7z SFX (default level)" "$input_bytes" "$out/7z-mx5.exe" \
    7z a -bd -sfx -p"$pass" -mhe=on "$out/7z-mx5.exe" "$corpus"
  fi
fi
if command -v makeself > /dev/null; then
  warm "$corpus"
  measure "makeself" "$input_bytes" "$out/makeself.run" \
    makeself --quiet "$corpus" "$out/makeself.run" "bench" true
fi
enc_rows_end=${#rows[@]}

# One CBC chain's speed, encrypting in memory with nothing else to do: the
# reference for the no-compress goals, measured in the same run because a
# shared machine's speed drifts. The best of three repetitions is taken.
chain=""
if [ -x "$build/bin/cipher_bench" ]; then
  chain=$("$build/bin/cipher_bench" --benchmark_filter='^CbcEncrypt/1048576$' --benchmark_format=csv \
            --benchmark_repetitions=3 2>/dev/null |
          awk -F, '$1 == "\"CbcEncrypt/1048576\"" && $6 + 0 > best { best = $6 + 0 } END { if (best) printf "%.3f", best / 1e6 }')
  [ -n "$chain" ] && speed["one CBC chain"]="$chain"
fi

# --- Extraction -----------------------------------------------------------
x="$work/x"
fresh() { rm -rf "$x"; mkdir -p "$x"; sync; }
# Every extraction starts from an empty folder, repetitions included.
before_each=fresh
if [ -f "$out/lv.exe" ]; then
  fresh; warm "$out"
  measure "lockvane archive -C (compressed)" "$input_bytes" "" \
    "$out/lv.exe" -C "$x" --passphrase-file "$work/pass.txt"
  fresh
  measure "lockvane archive -C (stored)" "$input_bytes" "" \
    "$out/lv-stored.exe" -C "$x" --passphrase-file "$work/pass.txt"
fi
if [ -f "$out/lv2.exe" ]; then
  fresh
  measure "lockvane archive -C (format 2)" "$input_bytes" "" \
    env LOCKVANE_PASSPHRASE="$pass" "$out/lv2.exe" -C "$x"
  without_kdf "lockvane archive -C (format 2)" "archive -C (format 2) -Argon2id" "$input_bytes"
fi
if [ -f "$out/tar.zst.age" ]; then
  fresh
  measure "age -d | zstd -d | tar x" "$input_bytes" "" bash -c \
    "age -d -i '$age_key' '$out/tar.zst.age' | zstd -d -q -c | tar -C '$x' -xf -"
fi
if [ -f "$out/7z-mx1.exe" ]; then
  fresh
  measure "7z x of the SFX (-mx=1)" "$input_bytes" "" 7z x -bd -y -p"$pass" -o"$x" "$out/7z-mx1.exe"
fi
if [ -f "$out/tar.zst.gpg" ]; then
  fresh
  measure "gpg -d | zstd -d | tar x" "$input_bytes" "" bash -c \
    "gpg --batch --quiet --pinentry-mode loopback --passphrase '$pass' -d '$out/tar.zst.gpg' | zstd -d -q -c | tar -C '$x' -xf -"
fi
before_each=""
rm -rf "$x"

# --- Format 2 against age, round by round --------------------------------
# A shared machine's speed drifts by tens of percent within minutes, more
# than the format-2 goals' margins, and the best-of rows above take each
# tool's runs minutes apart. Here each round times the derivation, format 2
# and the age pipeline one right after the other (sealing, then opening),
# and the goals are judged by the median of the rounds' ratios.
seal_ratios=()
open_ratios=()
rounds=$((runs * 2 + 1))
wall() {  # COMMAND...: its wall-clock seconds, or nothing when it fails
  /usr/bin/time -f %e -o "$work/wall.txt" "$@" > "$work/cmd.out" 2>&1 || { tail -5 "$work/cmd.out" >&2; return 1; }
  cat "$work/wall.txt"
}
less_kdf_ratio() {  # AGE_WALL FORMAT2_WALL KDF
  awk -v a="$1" -v f="$2" -v k="$3" 'BEGIN { f -= k; if (f < 0.001) f = 0.001; printf "%.3f", a / f }'
}
if ((format2 && have_age)) && [ -x "$build/bin/format2_kdf_time" ] && [ -f "$out/lv2.exe" ] && [ -f "$out/tar.zst.age" ]; then
  echo "format 2 against age: $rounds paired rounds" >&2
  warm "$corpus"
  for ((r = 0; r < rounds; r++)); do
    k=$("$build/bin/format2_kdf_time" 1 2> /dev/null) || break
    rm -f "$out/lv2.exe"; sync
    f=$(wall env LOCKVANE_PASSPHRASE="$pass" "$cli" encrypt --format 2 -d "$out" -o "$out/lv2.exe" --overwrite "$corpus") || break
    rm -f "$out/tar.zst.age"; sync
    a=$(wall bash -c "tar -C '$parent' -cf - '$base' | zstd -3 -T0 -q -c | age -r '$age_recipient' -o '$out/tar.zst.age'") || break
    seal_ratios+=("$(less_kdf_ratio "$a" "$f" "$k")")
    k=$("$build/bin/format2_kdf_time" 1 2> /dev/null) || break
    fresh
    f=$(wall env LOCKVANE_PASSPHRASE="$pass" "$out/lv2.exe" -C "$x") || break
    fresh
    a=$(wall bash -c "age -d -i '$age_key' '$out/tar.zst.age' | zstd -d -q -c | tar -C '$x' -xf -") || break
    open_ratios+=("$(less_kdf_ratio "$a" "$f" "$k")")
    echo "  round $((r + 1)): sealing ${seal_ratios[-1]}x, opening ${open_ratios[-1]}x" >&2
  done
  rm -rf "$x"
fi

# --- The Windows archive under Wine ---------------------------------------
# When the build has the Windows stub and Wine is here: the corpus sealed
# for windows-x86_64 (both formats), each opened under Wine with -C, timed
# beside the native rows, and compared file by file with the corpus (a
# difference ends the run with an error). Wine's own start-up, timed alone,
# is on a line of its own. The Wine session (a wineserver that stays, and
# Wine's services) is started before and ended after, as in the tests.
win_stub="$build/bin/windows-x86_64/Unsealer.exe"
wine_startup=""
if [ -f "$win_stub" ] && command -v wine > /dev/null && command -v wineserver > /dev/null; then
  session="$repo/tests/support/wine_prefix.sh"
  wine_prefix="$work/wine-prefix"
  export WINEPREFIX="$wine_prefix" WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
  "$session" setup "$wine_prefix" > /dev/null || { echo "cannot start Wine in $wine_prefix" >&2; exit 1; }
  trap '"$session" cleanup "$wine_prefix" > /dev/null' EXIT
  wine_startup=$(for _ in 1 2 3; do /usr/bin/time -f %e wine "$win_stub" --version 2>&1 > /dev/null | tail -n1; done |
                 sort -n | head -n1)
  win_formats=(classic)
  ((format2)) && win_formats+=(2)
  for f in "${win_formats[@]}"; do
    archive="$out/lv-win-$f.exe"
    rm -f "$archive"
    LOCKVANE_PASSPHRASE="$pass" "$cli" encrypt --recipient windows-x86_64 --format "$f" -d "$out" -o "$archive" \
      "$corpus" > "$work/cmd.out" 2>&1 || { echo "sealing for windows-x86_64 (format $f) failed:" >&2; cat "$work/cmd.out" >&2; exit 1; }
    label="Windows archive, Wine ($([ "$f" = 2 ] && echo "format 2" || echo compressed))"
    before_each=fresh
    fresh; warm "$out"
    measure "$label" "$input_bytes" "" wine "$archive" -C "$x" --passphrase-file "$work/pass.txt"
    before_each=""
    if ! diff -r "$corpus" "$x/$base" > "$work/diff.out" 2>&1; then
      echo "$label: the files unpacked under Wine differ from the corpus:" >&2
      head -20 "$work/diff.out" >&2
      exit 1
    fi
    rm -rf "$x"
  done
fi

# --- Table and ratios -----------------------------------------------------
echo
header "Encryption ($(awk -v b="$input_bytes" 'BEGIN{printf "%.0f", b/1e6}') MB, $cpus CPUs)"
for ((i = enc_rows_start; i < enc_rows_end; i++)); do echo "${rows[$i]}"; done
[ -n "$chain" ] && printf "%-34s %8s %8s %9.1f\n" "one CBC chain in memory (cipher)" "-" "-" "$chain"
[ -n "$kdf" ] && printf "%-34s %8.2f %8s   (once in each format-2 seal and open)\n" "Argon2id alone, 256 MiB, 3 passes" "$kdf" "-"
echo
header "Extraction"
for ((i = enc_rows_end; i < ${#rows[@]}; i++)); do echo "${rows[$i]}"; done
[ -n "$wine_startup" ] && printf "%-34s %8.2f   (Wine starting Unsealer.exe --version; in each row under Wine)\n" \
  "Wine start-up alone" "$wine_startup"
echo
ratio() {  # LABEL A B GOAL: prints A/B against the goal
  local a="${speed[$2]:-}" b="${speed[$3]:-}"
  if [ -z "$a" ] || [ -z "$b" ]; then printf "%-58s %s\n" "$1" "n/a (tool missing or not built)"; return; fi
  awk -v l="$1" -v a="$a" -v b="$b" -v g="$4" 'BEGIN { r = a / b
    printf "%-58s %6.2fx  (goal >= %s: %s)\n", l, r, g, (r >= g) ? "met" : "NOT met" }'
}
echo "Ratios (MB/s over MB/s)"
ratio "compressed vs tar|zstd -3|gpg" "lockvane-cli (compressed)" "tar | zstd -3 | gpg --symmetric" 1.0
ratio "compressed vs 7z SFX -mx=1" "lockvane-cli (compressed)" "7z SFX -mx=1" 5.0
ratio "small-file part vs large-file part (compressed)" "lockvane-cli small files only" "lockvane-cli large files only" 0.8
ratio "no-compress many files vs one large file" "lockvane-cli --no-compress" "lockvane-cli --no-compress 1 file" 1.0
ratio "no-compress many files vs one CBC chain" "lockvane-cli --no-compress" "one CBC chain" 1.5
ratio "no-compress one large file vs one CBC chain" "lockvane-cli --no-compress 1 file" "one CBC chain" 1.0
ratio "archive extraction vs 7z x of the SFX" "lockvane archive -C (compressed)" "7z x of the SFX (-mx=1)" 2.0
if ((format2)); then
  ratio "format 2 sealing (- Argon2id) vs tar|zstd -3 -T0|age" "lockvane-cli --format 2 -Argon2id" "tar | zstd -3 -T0 | age" 1.3
  ratio "format 2 extraction (- Argon2id) vs age|zstd -d|tar x" "archive -C (format 2) -Argon2id" "age -d | zstd -d | tar x" 1.0
  ratio "format 2 sealing as run vs tar|zstd -3 -T0|age" "lockvane-cli --format 2" "tar | zstd -3 -T0 | age" 1.3
  ratio "format 2 extraction as run vs age|zstd -d|tar x" "lockvane archive -C (format 2)" "age -d | zstd -d | tar x" 1.0
  paired() {  # LABEL GOAL RATIO...: the median of the rounds' ratios against the goal
    local label="$1" goal="$2"; shift 2
    (($#)) || return 0
    printf '%s\n' "$@" | sort -n | awk -v l="$label" -v g="$goal" '{ v[NR] = $1 } END {
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%-58s %6.2fx  (goal >= %s: %s; %d rounds, %.2f-%.2fx)\n", l, m, g, (m >= g) ? "met" : "NOT met", NR, v[1], v[NR] }'
  }
  paired "format 2 sealing (- Argon2id) vs age, paired rounds" 1.3 "${seal_ratios[@]}"
  paired "format 2 extraction (- Argon2id) vs age, paired rounds" 1.0 "${open_ratios[@]}"
else
  echo "format 2: not measured (this build's lockvane-cli has no --format)"
fi
