#!/usr/bin/python3
"""Speed of _zendri_source_guard's fast paths against the host's pure-Python
code on a document of realistic size (2,000 bars x 8 notes by default).

Run by hand after a build:
    PYTHONPATH=<build>/python:tests/python /usr/bin/python3 bench/source_guard.py [bars]
Each line gives the native time, the reference time and the speed-up; every
native answer is checked against the reference before it is timed."""
import copy
import hashlib
import random
import sys
import time

import _zendri_source_guard as sg
import source_guard_host as h


def best(fn, repeat=5):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def report(name, native, reference, unit):
    tn, tr = best(native), best(reference)
    print(f"{name:<24} native {tn * 1e3:9.2f} ms   reference {tr * 1e3:9.2f} ms   x{tr / tn:6.1f}   ({unit})")


def main():
    bars = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    rng = random.Random(5)
    track = h.make_track(rng, bars=bars, beats=4, notes=2)
    notes = [n for bar in track.bars for beat in bar.beats for n in beat.notes]
    contract = h.make_contract()
    shape = sg.make_payload_shape(h.shape_metadata(contract))
    bar_capsule = sg.make_payload_bar(h.bar_metadata(shape))
    clone_capsule = sg.make_release_clone(bar_capsule, h.clone_metadata())
    packer = sg.make_packer(contract, h.packer_expectations())
    chunk = sg.make_chunk(contract, h.packer_expectations(), h.dispatch_checks())
    limits = h.LIMITS
    meta = h.json_metadata()
    payloads = [h.note_payload(n) for n in notes]
    dicts = [vars(n) for n in notes]

    assert all(sg.classify_payload(shape, n, limits) == h.ref_classify(n, limits) for n in notes)
    report("classify_payload", lambda: [sg.classify_payload(shape, n, limits) for n in notes],
           lambda: [h.ref_classify(n, limits) for n in notes], f"{len(notes)} notes")

    assert all(sg.payload_json_size(meta, p, 4096, limits) == h.ref_json_size(p, 4096, limits) for p in payloads)
    report("payload_json_size", lambda: [sg.payload_json_size(meta, p, 4096, limits) for p in payloads],
           lambda: [h.ref_json_size(p, 4096, limits) for p in payloads], f"{len(payloads)} payloads")

    zero = (0, 0, 0, 0)
    assert all(sg.admit_payload_bar(bar_capsule, b, limits, zero, None) == h.ref_admit_bar(b, limits, zero)
               for b in track.bars)
    report("admit_payload_bar", lambda: [sg.admit_payload_bar(bar_capsule, b, limits, zero, None) for b in track.bars],
           lambda: [h.ref_admit_bar(b, limits, zero) for b in track.bars], f"{len(track.bars)} bars")

    part = track.bars[: min(bars, 400)]
    assert sg.guard(part, 262144, contract) == h.ref_guard(part, 262144) is not None
    report("guard", lambda: sg.guard(part, 262144, contract), lambda: h.ref_guard(part, 262144),
           f"{len(part)} bars")

    small = h.make_track(rng, bars=min(bars, 400), beats=4, notes=2)
    source = h.track_source(small)
    digest = h.ref_guard(source, 262144)
    selection = tuple((i * 7 % len(small.bars), i % 4, i % 2) for i in range(16))
    capability = h.capability(small)

    def native_clones():
        return sg.acquire_release_clones(clone_capsule, source, digest, selection, 262144, limits, dict(limits),
                                         small, capability)

    def reference_clones():
        assert h.ref_guard(source, 262144) == digest
        return [copy.deepcopy(small.bars[b].beats[t].notes[n]) for b, t, n in selection]

    assert [vars(c) for c in native_clones()[1]] == [vars(c) for c in reference_clones()]
    report("acquire_release_clones", native_clones, reference_clones, f"16 notes of {len(small.bars)} bars")

    assert all(sg.pack_dictionary(packer, d, 1) == h.ref_pack(d, 1) for d in dicts[:500])
    report("pack_dictionary", lambda: [sg.pack_dictionary(packer, d, 1) for d in dicts],
           lambda: [h.ref_pack(d, 1) for d in dicts], f"{len(dicts)} note dictionaries")

    doc = {"title": "Bench", "tracks": [{"name": track.name, "bars": track.bars[: min(bars, 600)]}]}

    def digest_with(block, native):
        hobj = hashlib.blake2b(digest_size=20)
        session = sg.make_chunk_session(chunk)
        fn = None
        if native:
            if block == 32:
                fn = lambda p, b, c, s: sg.consume_chunk(session, p, hobj, b, c, s)  # noqa: E731
            else:
                fn = lambda p, b, c, s: sg.consume_release_chunk(session, p, hobj, b, c, s)[0]  # noqa: E731
        h.ref_digest_steps(doc, hobj, 262144, block, fn)
        return hobj.hexdigest()

    for block, name in ((32, "consume_chunk"), (256, "consume_release_chunk")):
        assert digest_with(block, True) == digest_with(block, False)
        report(name, lambda: digest_with(block, True), lambda: digest_with(block, False),
               f"digest of {len(doc['tracks'][0]['bars'])} bars")


if __name__ == "__main__":
    main()
