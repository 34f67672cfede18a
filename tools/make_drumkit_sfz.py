#!/usr/bin/python3
"""Turns a Hydrogen drum kit (drumkit.xml and its samples, as Debian's
hydrogen-drumkits package installs them) into an SFZ instrument.

Each instrument of the kit becomes one key (the first on --first-note, 36 by
default). Its layers become velocity layers; where the kit's velocity ranges of
two or more layers overlap, those layers alternate there as round robins.
Mute groups become choke groups (group/off_by). Samples stay where they are:
the SFZ names them relative to its own folder through default_path.

usage: make_drumkit_sfz.py KIT_FOLDER OUTPUT.sfz [--first-note N]
"""
import argparse
import math
import os
import sys
import xml.etree.ElementTree as ET


def child_text(elem, ns, name, default=None):
    node = elem.find(ns + name)
    return node.text.strip() if node is not None and node.text else default


def as_float(text, default):
    try:
        v = float(text)
        return v if math.isfinite(v) else default
    except (TypeError, ValueError):
        return default


def read_kit(folder):
    root = ET.parse(os.path.join(folder, 'drumkit.xml')).getroot()
    ns = root.tag.split('}')[0] + '}' if root.tag.startswith('{') else ''
    kit = {'name': child_text(root, ns, 'name', os.path.basename(folder)),
           'author': child_text(root, ns, 'author', ''),
           'license': child_text(root, ns, 'license', child_text(root, ns, 'licence', '')),
           'instruments': []}
    for inst in root.iter(ns + 'instrument'):
        layers = []
        for layer in inst.iter(ns + 'layer'):
            name = child_text(layer, ns, 'filename')
            if not name:
                continue
            layers.append({'file': name,
                           'min': as_float(child_text(layer, ns, 'min'), 0.0),
                           'max': as_float(child_text(layer, ns, 'max'), 1.0),
                           'gain': as_float(child_text(layer, ns, 'gain'), 1.0),
                           'pitch': as_float(child_text(layer, ns, 'pitch'), 0.0)})
        if not layers:
            # Older kits: one sample named on the instrument itself.
            name = child_text(inst, ns, 'filename')
            if name:
                layers.append({'file': name, 'min': 0.0, 'max': 1.0, 'gain': 1.0, 'pitch': 0.0})
        if not layers:
            continue
        pan_l = as_float(child_text(inst, ns, 'pan_L'), 1.0)
        pan_r = as_float(child_text(inst, ns, 'pan_R'), 1.0)
        kit['instruments'].append({
            'name': child_text(inst, ns, 'name', ''),
            'gain': as_float(child_text(inst, ns, 'gain'), 1.0) * as_float(child_text(inst, ns, 'volume'), 1.0),
            'pan': 0.0 if pan_l + pan_r <= 0 else (pan_r - pan_l) / max(pan_l, pan_r) * 100.0,
            'mute_group': int(as_float(child_text(inst, ns, 'muteGroup'), -1)),
            'layers': layers})
    return kit


def velocity_zones(layers):
    """[(lovel, hivel, [layer indexes])] covering velocities 1..127."""
    zones = []
    for vel in range(1, 128):
        x = vel / 127.0
        cover = [i for i, l in enumerate(layers) if l['min'] <= x <= l['max']]
        if not cover:
            # A gap in the kit's ranges: the nearest layer plays.
            cover = [min(range(len(layers)),
                         key=lambda i: min(abs(layers[i]['min'] - x), abs(layers[i]['max'] - x)))]
        if zones and zones[-1][2] == cover:
            zones[-1] = (zones[-1][0], vel, cover)
        else:
            zones.append((vel, vel, cover))
    return zones


def db(gain):
    return 20.0 * math.log10(gain) if gain > 0 else -144.0


def write_sfz(kit, folder, out_path, first_note):
    rel = os.path.relpath(os.path.abspath(folder), os.path.dirname(os.path.abspath(out_path)))
    lines = ['// %s, converted from a Hydrogen drum kit' % kit['name']]
    if kit['author']:
        lines.append('// author: %s' % kit['author'].replace('\n', ' '))
    if kit['license']:
        lines.append('// license: %s' % kit['license'].replace('\n', ' '))
    lines += ['<control>', 'default_path=%s/' % rel.replace(os.sep, '/'), '']
    for index, inst in enumerate(kit['instruments']):
        note = first_note + index
        if note > 127:
            break
        lines.append('// %s' % inst['name'])
        group = ['<group>', 'key=%d' % note, 'loop_mode=one_shot', 'pan=%.2f' % inst['pan']]
        if inst['mute_group'] >= 0:
            group += ['group=%d' % (inst['mute_group'] + 1), 'off_by=%d' % (inst['mute_group'] + 1)]
        lines.append(' '.join(group))
        for lo, hi, cover in velocity_zones(inst['layers']):
            for position, i in enumerate(cover):
                layer = inst['layers'][i]
                region = ['<region>', 'lovel=%d' % lo, 'hivel=%d' % hi,
                          'volume=%.3f' % db(layer['gain'] * inst['gain'])]
                if layer['pitch']:
                    region.append('tune=%d' % round(layer['pitch'] * 100))
                if len(cover) > 1:
                    region += ['seq_length=%d' % len(cover), 'seq_position=%d' % (position + 1)]
                region.append('sample=%s' % layer['file'])
                lines.append(' '.join(region))
        lines.append('')
    tmp = out_path + '.tmp'
    with open(tmp, 'w', encoding='utf-8') as f:
        f.write('\n'.join(lines))
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, out_path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('kit')
    ap.add_argument('output')
    ap.add_argument('--first-note', type=int, default=36)
    args = ap.parse_args()
    if not os.path.isfile(os.path.join(args.kit, 'drumkit.xml')):
        sys.exit('no drumkit.xml in %s' % args.kit)
    kit = read_kit(args.kit)
    if not kit['instruments']:
        sys.exit('no instrument with samples in %s' % args.kit)
    write_sfz(kit, args.kit, args.output, args.first_note)


if __name__ == '__main__':
    main()
