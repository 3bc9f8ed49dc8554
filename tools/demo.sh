#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A short session with the tavor32 reader, against the simulator: no reader
# needs to be attached. Every family of commands runs once, results are
# checked, one failure (the tag taken out of the field) is shown being
# handled, and a one-line summary ends it. About 15 s, most of it the card
# image at 2400 baud.
#
#   tools/demo.sh BUILD_DIR               the binaries of a build tree
#   tools/demo.sh TAVOR_BIN TAVOR_SIM_BIN the two programs themselves
set -uo pipefail

usage() {
  echo "usage: $0 BUILD_DIR | $0 TAVOR TAVOR_SIM" >&2
  exit 2
}

case $# in
  1) tavor_bin=$1/tools/tavor; sim_bin=$1/tools/tavor-sim ;;
  2) tavor_bin=$1; sim_bin=$2 ;;
  *) usage ;;
esac
for program in "$tavor_bin" "$sim_bin"; do
  [[ -x $program ]] || { echo "demo: $program is not a built program" >&2; usage; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tavor-demo.XXXXXX")
sim_pid=
cleanup() {
  [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Only the simulator may be reached: port 1 is its pseudo-terminal and the
# other ports lead nowhere, so no real serial device is ever opened.
reader=$work/reader
export TAVOR32_COM1=$reader TAVOR32_COM2=$work/none TAVOR32_COM3=$work/none TAVOR32_COM4=$work/none

# A card image with something to see in it.
yes "tavor32 simulated card image. " | tr -d "\n" | head -c 2048 >"$work/card-in.bin"
"$sim_bin" --link "$reader" --log --card "$work/card-in.bin" --mag-data "SWIPED CARD" \
  >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 50); do [[ -e $reader ]] && break; sleep 0.1; done
[[ -e $reader ]] || { echo "demo: the simulator did not start:" >&2; cat "$work/sim.err" >&2; exit 1; }

bold=; plain=
if [[ -t 1 ]]; then bold=$'\e[1m'; plain=$'\e[0m'; fi
passed=0
failed=0
started=$SECONDS

# The command as one would type it, quoted where a word needs it.
show_command() {
  local line="\$ tavor" word
  for word in "$@"; do
    if [[ $word =~ [[:space:]] ]]; then line+=" '$word'"; else line+=" $word"; fi
  done
  printf '\n%s\n' "$line"
}

# step "what it shows" EXPECTED_EXIT EXPECTED_OUTPUT_PATTERN tavor ARGS...
step() {
  local title=$1 want_exit=$2 pattern=$3
  shift 3
  [[ -n $title ]] && printf '\n%s# %s%s' "$bold" "$title" "$plain"
  show_command "$@"
  local output code
  output=$("$tavor_bin" "$@" 2>"$work/stderr")
  code=$?
  [[ -n $output ]] && printf '%s\n' "$output" | sed 's/^/  /'
  [[ -s $work/stderr ]] && sed 's/^/  /' "$work/stderr"
  [[ $code -ne 0 ]] && printf '  (exit %d)\n' "$code"
  if [[ $code -eq $want_exit && $output =~ $pattern ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf '  demo: UNEXPECTED (exit %d, wanted %d; output should match /%s/)\n' "$code" "$want_exit" "$pattern"
  fi
}

# The card image shows its progress on the terminal, so it runs without
# capturing standard error.
image_step() {
  printf '\n%s# %s%s' "$bold" "the 2048-byte card image (about 8.6 s at 2400 baud)" "$plain"
  show_command image -o "$work/card.bin"
  if "$tavor_bin" image -o "$work/card.bin" | sed 's/^/  /' && [[ $(stat -c %s "$work/card.bin") -eq 2048 ]]; then
    printf "  it begins: %s...\n" "$(head -c 60 "$work/card.bin")"
    if cmp -s "$work/card.bin" "$work/card-in.bin"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  else
    failed=$((failed + 1))
    echo "  demo: UNEXPECTED (the image was not read)"
  fi
}

echo "${bold}tavor32 demo${plain}: a simulated reader on $(head -1 "$work/sim.out") (linked as $reader)"

# Named, the simulator's port is the only one asked: a bare --probe would
# ask the machine's USB serial ports too.
step "which port is the reader on? (the named port alone is probed)" 0 'reader found on' ports --probe "$reader"
step "the library's version" 0 'V1.01' version
step "the reader's version" 0 'reader version' reader-version
step "the buzzer" 0 'beep 2' beep 2
step "write one EEPROM byte" 0 '00 10: 5A' ee write 0 0x10 0x5A
step "and read it back" 0 '00 10: 5A' ee read 0 0x10
step "write an AT88RF256-12 page" 0 'page 3: 11 22 33 44' page write 3 11223344
step "and read it back" 0 'page 3: 11 22 33 44' page read 3
step "write text over pages 0 and 1, read it back" 0 'wrote pages 0-1' data write 0 54 41 56 4F 52 33 32 21
step "" 0 '"TAVOR32!"' data read 0 8
step "read the TI transponder's block" 0 'type: +52' ti read
step "read it until the reader's CRC-16 over it comes out zero" 0 'CRC checked' ti rom 5
step "the EM4100 code" 0 'EM4100 code' em4100
step "write a block" 0 'block 5: CA FE BA BE' block write 5 0xCA,0xFE,0xBA,0xBE
step "and read it back" 0 'block 5: CA FE BA BE' block read 5
image_step
step "the magnetic card as it was swiped" 0 'SWIPED CARD' mag read
step "write the magnetic card (at 9600 baud)" 0 'wrote 14 bytes' mag write "TAVOR32 DEMO 1"
step "and read it back" 0 '"TAVOR32 DEMO 1"' mag read
step "the same read as JSON, for scripts" 0 '"ok":true' --json page read 3

# The failure: every tag leaves the field, the reader refuses, the tool says
# so with the result code and exit code 5; then the tag comes back.
kill -USR1 "$sim_pid"
sleep 0.3
printf '\n%s# the tag is taken out of the field%s' "$bold" "$plain"
step "a page read now fails, and says why (exit 5)" 5 '^$' page read 3
echo "  the simulator's log of that exchange:"
tail -n 2 "$work/sim.out" | sed 's/^/    /'
kill -USR2 "$sim_pid"
sleep 0.3
step "the tag is back" 0 'page 3: 11 22 33 44' page read 3

elapsed=$((SECONDS - started))
echo
if [[ $failed -eq 0 ]]; then
  echo "${bold}demo: all $passed steps gave what was expected, the failure included, in ${elapsed} s${plain}"
  exit 0
fi
echo "${bold}demo: $failed of $((passed + failed)) steps did not give what was expected (${elapsed} s)${plain}"
exit 1
