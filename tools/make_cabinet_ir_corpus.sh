#!/usr/bin/env bash
# Writes the small seed corpus of the cabinet IR decoder's fuzzer into DIR
# (default tests/fuzz/corpus/amp_ir_decoder_fuzz): sox-written files of each
# accepted layout, 40 frames each.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/tests/fuzz/corpus/amp_ir_decoder_fuzz}
mkdir -p "$out"
raw=$(mktemp)
trap 'rm -f "$raw"' EXIT
/usr/bin/python3 -c "import struct,math,sys; sys.stdout.buffer.write(b''.join(struct.pack('<f', math.exp(-i/8)*math.cos(i)) for i in range(80)))" > "$raw"
sox -V1 -t raw -r 48000 -e float -b 32 -c 1 "$raw" -e signed -b 16 "$out/pcm16_mono_48k.wav"
sox -V1 -t raw -r 44100 -e float -b 32 -c 2 "$raw" -e signed -b 24 "$out/pcm24_stereo_44k.wav"
sox -V1 -t raw -r 96000 -e float -b 32 -c 1 "$raw" -e signed -b 32 "$out/pcm32_mono_96k.wav"
sox -V1 -t raw -r 48000 -e float -b 32 -c 2 "$raw" "$out/float_stereo_48k.wav"
