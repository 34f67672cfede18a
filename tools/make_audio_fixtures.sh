#!/usr/bin/env bash
# tools/make_audio_fixtures.sh <folder>
# tools/make_audio_fixtures.sh --seeds <corpus root>
# Writes audio files of every kind the media reader accepts, each beside a
# reference decode made by an independent decoder (<name>.ref.f32: raw
# little-endian float32, interleaved). sox decodes PCM, float, AIFF and the
# lossless sources of the FLAC files; ffmpeg decodes the MP3 files (this sox
# has no MP3 support). With --seeds, writes instead tiny seed inputs for the
# media fuzz targets under <corpus root>/<target>/.
# Everything is deterministic: sox -R, no dither.
set -euo pipefail
usage="usage: make_audio_fixtures.sh <folder> | --seeds <corpus root>"
out=${1:?$usage}
seeds=""
if [[ $out == --seeds ]]; then seeds=$(realpath -m "${2:?$usage}"); out=$seeds; fi
out=$(realpath -m "$out")
mkdir -p "$out"
cd "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

SOX="sox -R -D -V1"
FF="ffmpeg -nostdin -hide_banner -loglevel error -y"
# ffmpeg takes half a second of CPU to start (it loads every codec library),
# so the files it makes are gathered and written by one process at the end:
# ff <input> <output options...> <output>. Each output takes its own input's
# stream and metadata, as a process of its own would.
ff_inputs=() ff_outputs=()
ff() {
  local n=$(( ${#ff_inputs[@]} / 2 )) in=$1
  shift
  ff_inputs+=(-i "$in")
  ff_outputs+=(-map "$n:a" -map_metadata "$n" "$@")
}
ff_run() { $FF "${ff_inputs[@]}" "${ff_outputs[@]}"; }
# ref <file> [<fixture it stands for>] [<input type>]
ref() { $SOX ${3:+-t $3} "$1" -t raw -e floating-point -b 32 -L "${2:-$1}.ref.f32"; }

if [[ -z $seeds ]]; then
# Sources: two tones per stereo file so channel order shows; odd lengths.
$SOX -n -r 44100 -c 2 -e floating-point -b 32 "$tmp/st44.wav" synth 1.0 sine 440 sine 661 vol 0.5
$SOX -n -r 48000 -c 1 -e floating-point -b 32 "$tmp/mono48.wav" synth 0.7377 sine 1000 vol 0.6
$SOX -n -r 32000 -c 3 -e floating-point -b 32 "$tmp/tri32.wav" synth 0.25 sine 300 sine 500 sine 700 vol 0.4

# WAV: every integer width, float, companded, ADPCM, extensible, RIFX, W64, RF64.
$SOX "$tmp/st44.wav" -e unsigned -b 8 wav_u8.wav;               ref wav_u8.wav
$SOX "$tmp/mono48.wav" -e signed -b 16 wav_s16.wav;             ref wav_s16.wav
$SOX "$tmp/st44.wav" -t wavpcm -e signed -b 24 wav_s24.wav;     ref wav_s24.wav
$SOX "$tmp/st44.wav" -e signed -b 24 wav_ext24.wav;             ref wav_ext24.wav
$SOX "$tmp/st44.wav" -t wavpcm -e signed -b 32 wav_s32.wav;     ref wav_s32.wav
$SOX "$tmp/st44.wav" -t wavpcm -e floating-point -b 32 wav_f32.wav; ref wav_f32.wav
$SOX "$tmp/mono48.wav" -t wavpcm -e floating-point -b 64 wav_f64.wav; ref wav_f64.wav
$SOX "$tmp/tri32.wav" -e signed -b 16 wav_ext3ch.wav;           ref wav_ext3ch.wav
ff "$tmp/tri32.wav" -c:a pcm_f32le wav_extf32.wav  # extensible, float GUID
$SOX "$tmp/mono48.wav" -e a-law wav_alaw.wav;                   ref wav_alaw.wav
$SOX "$tmp/mono48.wav" -e u-law wav_ulaw.wav;                   ref wav_ulaw.wav
$SOX "$tmp/st44.wav" -e ima-adpcm wav_ima.wav;                  ref wav_ima.wav
$SOX "$tmp/st44.wav" -e signed -b 16 -B wav_rifx.wav;           ref wav_rifx.wav
$SOX "$tmp/mono48.wav" -t w64 -e signed -b 24 wav_w64.wav;      ref wav_w64.wav wav_w64.wav w64
$SOX "$tmp/st44.wav" -e signed -b 16 "$tmp/st44_16.wav"
ff "$tmp/st44_16.wav" -c:a pcm_s16le -rf64 always wav_rf64.wav

# AIFF and AIFC: big-endian integers, NONE, sowt, fl32, fl64.
$SOX "$tmp/st44.wav" -e signed -b 16 aiff_s16.aiff;             ref aiff_s16.aiff
$SOX "$tmp/mono48.wav" -e signed -b 24 aiff_s24.aif;            ref aiff_s24.aif
$SOX "$tmp/mono48.wav" -e signed -b 8 aiff_s8.aiff;             ref aiff_s8.aiff
$SOX "$tmp/st44.wav" -t aifc -e signed -b 16 aifc_none.aifc;    ref aifc_none.aifc
ff "$tmp/st44_16.wav" -c:a pcm_s16le aifc_sowt.aifc
$SOX "$tmp/st44.wav" -t aifc -e floating-point -b 32 aifc_fl32.aifc; ref aifc_fl32.aifc
$SOX "$tmp/mono48.wav" -t aifc -e floating-point -b 64 aifc_fl64.aifc; ref aifc_fl64.aifc

# FLAC of several widths, and one streamed to a pipe so its header gives no
# length. References come from the lossless sources, not from a FLAC decoder.
for bits in 16 24; do
  src="$tmp/flac_s$bits.wav"
  $SOX "$tmp/st44.wav" -e signed -b "$bits" "$src"
  flac -s -f --no-padding "$src" -o "flac_s$bits.flac"; ref "$src" "flac_s$bits.flac"
done
$SOX "$tmp/mono48.wav" -t raw -e signed -b 8 "$tmp/m48_s8.raw"
flac -s -f --no-padding --force-raw-format --endian=little --sign=signed --channels=1 --bps=8 --sample-rate=48000 \
  "$tmp/m48_s8.raw" -o flac_s8.flac
ref "$tmp/m48_s8.raw" flac_s8.flac "raw -r 48000 -c 1 -e signed -b 8"
$SOX "$tmp/tri32.wav" -t raw -e signed -b 16 -L - |
  flac -s -c --no-padding --force-raw-format --endian=little --sign=signed --channels=3 --bps=16 --sample-rate=32000 - \
    2>/dev/null | cat > flac_unknown.flac
$SOX "$tmp/tri32.wav" -e signed -b 16 "$tmp/tri32_16.wav"; ref "$tmp/tri32_16.wav" flac_unknown.flac
# 30 s of digital silence packs into a few kilobytes: far more frames per byte
# than any other file here.
$SOX -n -r 44100 -c 2 -b 16 "$tmp/silence.wav" trim 0 30
flac -s -f --no-padding "$tmp/silence.wav" -o flac_silence.flac

# MP3: MPEG-1, 2 and 2.5 layer III, with and without the Info/Xing tag, VBR,
# and with ID3 tags at either end. ffmpeg trims by the LAME tag as we do.
mp3ref() { ff "$1" -f f32le -c:a pcm_f32le "$1.ref.f32"; }
$SOX "$tmp/st44.wav" -e signed -b 16 "$tmp/st44_16.wav"
$SOX "$tmp/mono48.wav" -r 22050 -e signed -b 16 "$tmp/m22.wav"
$SOX "$tmp/mono48.wav" -r 8000 -e signed -b 16 "$tmp/m8.wav"
lame --quiet -b 128 "$tmp/st44_16.wav" mp3_m1_cbr.mp3;                 mp3ref mp3_m1_cbr.mp3
lame --quiet -V 4 "$tmp/st44_16.wav" mp3_m1_vbr.mp3;                   mp3ref mp3_m1_vbr.mp3
lame --quiet -b 128 -t "$tmp/st44_16.wav" mp3_m1_notag.mp3;            mp3ref mp3_m1_notag.mp3
lame --quiet -b 64 "$tmp/m22.wav" mp3_m2_mono.mp3;                     mp3ref mp3_m2_mono.mp3
lame --quiet -b 32 "$tmp/m8.wav" mp3_m25_mono.mp3;                     mp3ref mp3_m25_mono.mp3
lame --quiet -b 128 --id3v2-only --tt "Fixture" --ta "Zendri" --pad-id3v2-size 300 \
  "$tmp/st44_16.wav" mp3_id3v2.mp3;                                    mp3ref mp3_id3v2.mp3
lame --quiet -b 128 --id3v1-only --tt "Fixture" "$tmp/st44_16.wav" mp3_id3v1.mp3; mp3ref mp3_id3v1.mp3

ff_run
for f in wav_extf32.wav wav_rf64.wav aifc_sowt.aifc; do ref "$f"; done

else
  a="$seeds/aiff_decoder_fuzz" r="$seeds/audio_file_reader_fuzz"
  mkdir -p "$a" "$r"
  $SOX -n -r 8000 -c 2 -e signed -b 16 "$tmp/s.wav" synth 0.002 sine 440
  $SOX "$tmp/s.wav" "$a/s16.aiff"
  $SOX "$tmp/s.wav" -t aifc -e floating-point -b 32 "$a/fl32.aifc"
  $FF -i "$tmp/s.wav" -c:a pcm_s16le "$a/sowt.aifc"
  # The reader target takes one selector byte (format) before the file.
  seed() { { printf "\\x$(printf %02x "$1")"; cat "$2"; } > "$r/$3"; }
  $SOX "$tmp/s.wav" -b 24 "$tmp/e.wav"; seed 0 "$tmp/e.wav" wav_ext24
  $SOX "$tmp/s.wav" -e floating-point -b 32 -t wavpcm "$tmp/f.wav"; seed 0 "$tmp/f.wav" wav_f32
  flac -s -f --no-padding "$tmp/s.wav" -o "$tmp/s.flac"; seed 1 "$tmp/s.flac" flac
  $SOX -n -r 8000 -c 1 -e signed -b 16 "$tmp/m.wav" synth 0.2 sine 440
  lame --quiet -b 32 "$tmp/m.wav" "$tmp/m.mp3"; seed 2 "$tmp/m.mp3" mp3
  seed 3 "$a/s16.aiff" aiff
fi
[[ -n $seeds ]] || touch complete
