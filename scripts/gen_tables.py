#!/usr/bin/env python3
"""Writes the literal tables of the decoder into the C++ sources.

The tables come from the JSON files of the H.264 tables folder (default: ../shared/h264-tables
beside the project). Each literal lives between the lines
    // BEGIN GENERATED <name>
    // END GENERATED <name>
of a source file; only those lines are rewritten, the code around them is kept.

    scripts/gen_tables.py [--tables DIR]   rewrite the generated parts
    scripts/gen_tables.py --check          report files whose generated parts are out of date
"""
import argparse
import json
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_TABLES = os.path.normpath(os.path.join(ROOT, '..', 'shared', 'h264-tables'))
LINE_WIDTH = 110


def member(obj, prefix):
    """The value of the one key of obj that starts with prefix."""
    keys = [k for k in obj if k.startswith(prefix)]
    if len(keys) != 1:
        sys.exit('gen_tables: expected one key starting with %r, found %r' % (prefix, keys))
    return obj[keys[0]]


def wrap(items, indent):
    """items joined by ', ' into lines of at most LINE_WIDTH characters, each item followed by a comma."""
    lines, line = [], indent
    for item in items:
        piece = item + ','
        if line != indent and len(line) + 1 + len(piece) > LINE_WIDTH:
            lines.append(line)
            line = indent
        line += piece if line == indent else ' ' + piece
    if line != indent:
        lines.append(line)
    return lines


def array_1d(decl, values, comment=None):
    out = ['// ' + comment] if comment else []
    out.append(decl + ' = {')
    out += wrap([str(v) for v in values], '    ')
    out.append('};')
    return out


def array_2d(decl, rows, comment=None, row_label=None):
    """rows: lists of C++ item strings; row_label(i) gives a comment in front of row i."""
    out = ['// ' + comment] if comment else []
    out.append(decl + ' = {')
    for i, row in enumerate(rows):
        lead = '    ' + ('/* %s */ ' % row_label(i) if row_label else '')
        text = lead + '{' + ', '.join(row) + '},'
        if len(text) <= LINE_WIDTH:
            out.append(text)
            continue
        out.append(lead + '{')
        out += wrap(row, '        ')
        out.append('    },')
    out.append('};')
    return out


# ---------------------------------------------------------------------------------------------
# CAVLC

def vlc(code):
    if code is None:
        return '{0, 0}'
    length, value = code
    return '{%d, 0b%s}' % (length, format(value, '0%db' % length))


def vlc_rows(rows, columns):
    """Ragged JSON rows of codes padded with 'no code' to a fixed column count."""
    out = []
    for row in rows:
        row = row or []
        out.append([vlc(c) for c in row] + ['{0, 0}'] * (columns - len(row)))
    return out


def cavlc_regions(tables):
    cavlc = tables['cavlc']
    regions = {}
    coeff = member(cavlc, 'coeff_token (Table 9-5)')
    classes = [('0<=nC<2', 'kCoeffTokenNc0to1', 17, '0 <= nC < 2'),
               ('2<=nC<4', 'kCoeffTokenNc2to3', 17, '2 <= nC < 4'),
               ('4<=nC<8', 'kCoeffTokenNc4to7', 17, '4 <= nC < 8'),
               ('8<=nC', 'kCoeffTokenNc8up', 17, '8 <= nC'),
               ('nC=-1', 'kCoeffTokenChromaDc420', 5, 'nC = -1'),
               ('nC=-2', 'kCoeffTokenChromaDc422', 9, 'nC = -2')]
    lines = []
    for key, name, columns, label in classes:
        lines += array_2d('constexpr VlcCode %s[4][%d]' % (name, columns), vlc_rows(member(coeff, key), columns),
                          'Table 9-5, coeff_token for %s, [TrailingOnes][TotalCoeff]' % label,
                          lambda i: 'T1 %d' % i)
        lines.append('')
    regions['coeff_token'] = lines[:-1]

    lines = array_2d('constexpr VlcCode kTotalZeros4x4[16][16]',
                     vlc_rows(member(cavlc, 'total_zeros_4x4'), 16),
                     'Tables 9-7 and 9-8, total_zeros of 4x4 blocks, [TotalCoeff][total_zeros]',
                     lambda i: 'TC %2d' % i)
    lines.append('')
    lines += array_2d('constexpr VlcCode kTotalZerosChromaDc420[4][4]',
                      vlc_rows(member(cavlc, 'total_zeros_chroma_dc_2x2'), 4),
                      'Table 9-9a, total_zeros of 4:2:0 chroma DC, [TotalCoeff][total_zeros]',
                      lambda i: 'TC %d' % i)
    lines.append('')
    lines += array_2d('constexpr VlcCode kTotalZerosChromaDc422[8][8]',
                      vlc_rows(member(cavlc, 'total_zeros_chroma_dc_2x4'), 8),
                      'Table 9-9b, total_zeros of 4:2:2 chroma DC, [TotalCoeff][total_zeros]',
                      lambda i: 'TC %d' % i)
    regions['total_zeros'] = lines

    regions['run_before'] = array_2d('constexpr VlcCode kRunBefore[8][15]',
                                     vlc_rows(member(cavlc, 'run_before (Table 9-10)'), 15),
                                     'Table 9-10, run_before, [zerosLeft (7: more than 6)][run_before]',
                                     lambda i: 'zerosLeft %d' % i)

    cbp = member(cavlc, 'coded_block_pattern (Table 9-4, chroma_format_idc 1 or 2)')
    lines = array_1d('constexpr uint8_t kCodedBlockPatternIntra[48]', member(cbp, 'Intra_4x4'),
                     'Table 9-4, coded_block_pattern per codeNum, Intra_4x4 and Intra_8x8')
    lines.append('')
    lines += array_1d('constexpr uint8_t kCodedBlockPatternInter[48]', member(cbp, 'Inter'),
                      'Table 9-4, coded_block_pattern per codeNum, Inter')
    regions['coded_block_pattern'] = lines
    return {'lib/macroblock/cavlc_tables.cpp': regions}


# ---------------------------------------------------------------------------------------------
# CABAC

def mn_rows(pairs, per_row=8):
    items = ['kNa' if p is None else '{%d, %d}' % (p[0], p[1]) for p in pairs]
    return [items[i:i + per_row] for i in range(0, len(items), per_row)]


def mn_table(decl, pairs, comment):
    out = ['// ' + comment, decl + ' = {']
    for i, row in enumerate(mn_rows(pairs)):
        out.append('    /* %4d */ %s,' % (i * 8, ', '.join(row)))
    out.append('};')
    return out


def cabac_regions(tables):
    cabac = tables['cabac']
    init_i = member(cabac, 'cabac_init_mn_I')
    init_pb = member(cabac, 'cabac_init_mn_PB')
    lines = mn_table('constexpr CabacInitMn kCabacInitMnI[kCabacContextCount]', init_i,
                     'Tables 9-12 to 9-33, (m, n) per ctxIdx for I and SI slices')
    lines.append('')
    lines += ['// Tables 9-12 to 9-33, (m, n) per ctxIdx for P, SP and B slices, [cabac_init_idc][ctxIdx]',
              'constexpr CabacInitMn kCabacInitMnPB[3][kCabacContextCount] = {']
    for idc, pairs in enumerate(init_pb):
        lines.append('    // cabac_init_idc %d' % idc)
        lines.append('    {')
        for i, row in enumerate(mn_rows(pairs)):
            lines.append('        /* %4d */ %s,' % (i * 8, ', '.join(row)))
        lines.append('    },')
    lines.append('};')
    regions = {'cabac_init_mn': lines}

    range_lps = member(cabac, 'rangeTabLPS (Table 9-44)')
    lines = array_2d('constexpr uint8_t kRangeTabLps[64][4]', [[str(v) for v in r] for r in range_lps],
                     'Table 9-44, rangeTabLPS[pStateIdx][qCodIRangeIdx]', lambda i: '%2d' % i)
    lines.append('')
    lines += array_1d('constexpr uint8_t kTransIdxLps[64]', member(cabac, 'transIdxLPS (Table 9-45)'),
                      'Table 9-45, transIdxLPS[pStateIdx]')
    lines.append('')
    lines += array_1d('constexpr uint8_t kTransIdxMps[64]', member(cabac, 'transIdxMPS (Table 9-45)'),
                      'Table 9-45, transIdxMPS[pStateIdx]')
    regions['cabac_engine'] = lines

    lines = array_1d('constexpr uint8_t kSignificantCoeffFlagCtxIdxInc8x8Frame[63]',
                     member(cabac, 'sig_coeff_flag_ctxIdxInc_8x8_frame'),
                     'Table 9-43, significant_coeff_flag ctxIdxInc of frame coded 8x8 blocks [levelListIdx]')
    lines.append('')
    lines += array_1d('constexpr uint8_t kSignificantCoeffFlagCtxIdxInc8x8Field[63]',
                      member(cabac, 'sig_coeff_flag_ctxIdxInc_8x8_field'),
                      'Table 9-43, significant_coeff_flag ctxIdxInc of field coded 8x8 blocks [levelListIdx]')
    lines.append('')
    lines += array_1d('constexpr uint8_t kLastSignificantCoeffFlagCtxIdxInc8x8[63]',
                      member(cabac, 'last_sig_coeff_flag_ctxIdxInc_8x8'),
                      'Table 9-43, last_significant_coeff_flag ctxIdxInc of 8x8 blocks [levelListIdx]')
    regions['ctx_idx_inc_8x8'] = lines

    cat = member(cabac, 'ctxBlockCatOffset (Table 9-40)')
    lines = ['// Table 9-40, ctxBlockCatOffset per ctxBlockCat 0..4.']
    for key, name in [('coded_block_flag', 'CodedBlockFlag'),
                      ('significant_coeff_flag', 'SignificantCoeffFlag'),
                      ('last_significant_coeff_flag', 'LastSignificantCoeffFlag'),
                      ('coeff_abs_level_minus1', 'CoeffAbsLevelMinus1')]:
        lines.append('inline constexpr uint8_t kCtxBlockCatOffset%s[5] = {%s};'
                     % (name, ', '.join(str(v) for v in cat[key])))
    return {'lib/macroblock/cabac_tables.cpp': regions,
            'lib/macroblock/cabac_tables.h': {'ctx_block_cat_offset': lines}}


# ---------------------------------------------------------------------------------------------
# Macroblock types

PRED = {None: 'kPredNa', 'Pred_L0': 'kPredL0', 'Pred_L1': 'kPredL1', 'BiPred': 'kPredBi',
        'Direct': 'kPredDirect', 'Intra_4x4 or Intra_8x8': 'kPredIntraNxN', 'Intra_16x16': 'kPredIntra16x16'}


def na(value):
    return -1 if value is None else value


def mb_type_regions(tables):
    mb = tables['mb_types']
    lines = ['// Table 7-11, macroblock types of I slices [mb_type]: name, MbPartPredMode, Intra16x16PredMode,',
             '// CodedBlockPatternChroma, CodedBlockPatternLuma.',
             'constexpr IMbTypeInfo kIMbTypes[kIMbTypeCount] = {']
    for row in member(mb, 'I (Table 7-11)'):
        lines.append('    {"%s", %s, %d, %d, %d},' % (row['name'], PRED[row['MbPartPredMode']],
                                                   na(row['Intra16x16PredMode']),
                                                   na(row['CodedBlockPatternChroma']),
                                                   na(row['CodedBlockPatternLuma'])))
    lines.append('};')

    def inter(row):
        return '{"%s", %d, {%s, %s}, %d, %d}' % (row['name'], row['NumMbPart'] or 0, PRED[row['MbPartPredMode0']],
                                                 PRED[row['MbPartPredMode1']], row['MbPartWidth'],
                                                 row['MbPartHeight'])

    for table, prefix, name, skip in [('7-13', 'P and SP (Table 7-13)', 'kPMbTypes[kPMbTypeCount]', 'kPSkipMbType'),
                                      ('7-14', 'B (Table 7-14)', 'kBMbTypes[kBMbTypeCount]', 'kBSkipMbType')]:
        rows = member(mb, prefix)
        coded = [r for r in rows if r['mb_type'] != 'inferred']
        inferred = [r for r in rows if r['mb_type'] == 'inferred']
        lines += ['',
                  '// Table %s [mb_type]: name, NumMbPart, MbPartPredMode of partitions 0 and 1, MbPartWidth,' % table,
                  '// MbPartHeight.',
                  'constexpr InterMbTypeInfo %s = {' % name]
        lines += ['    %s,' % inter(r) for r in coded]
        lines.append('};')
        lines.append('constexpr InterMbTypeInfo %s = %s;' % (skip, inter(inferred[0])))

    for table, prefix, name in [('7-17', 'P sub (Table 7-17)', 'kPSubMbTypes[kPSubMbTypeCount]'),
                                ('7-18', 'B sub (Table 7-18)', 'kBSubMbTypes[kBSubMbTypeCount]')]:
        lines += ['',
                  '// Table %s [sub_mb_type]: name, NumSubMbPart, SubMbPredMode, SubMbPartWidth, SubMbPartHeight.'
                  % table,
                  'constexpr SubMbTypeInfo %s = {' % name]
        for r in member(mb, prefix):
            lines.append('    {"%s", %d, %s, %d, %d},' % (r['name'], r['NumSubMbPart'], PRED[r['SubMbPredMode']],
                                                       r['SubMbPartWidth'], r['SubMbPartHeight']))
        lines.append('};')
    return {'lib/macroblock/mb_type_tables.cpp': {'mb_types': lines}}


# ---------------------------------------------------------------------------------------------
# Reconstruction

def reconstruction_regions(tables):
    quant = tables['quant']
    lines = array_2d('constexpr uint8_t kNormAdjust4x4V[6][3]',
                     [[str(v) for v in r] for r in member(quant, 'normAdjust4x4_v')],
                     '8.5.9, normAdjust4x4 v[m][k]', lambda i: 'm %d' % i)
    lines.append('')
    lines += array_2d('constexpr uint8_t kNormAdjust8x8V[6][6]',
                      [[str(v) for v in r] for r in member(quant, 'normAdjust8x8_v')],
                      '8.5.9, normAdjust8x8 v[m][k]', lambda i: 'm %d' % i)
    chroma = array_1d('constexpr uint8_t kChromaQp[52]', member(quant, 'QPc (Table 8-15)'),
                      'Table 8-15, QPc[qPI]')

    deb = tables['deblocking']
    lines_d = array_1d('constexpr uint8_t kDeblockAlpha[52]', member(deb, "alpha' (Table 8-16)"),
                       "Table 8-16, alpha'[indexA]")
    lines_d.append('')
    lines_d += array_1d('constexpr uint8_t kDeblockBeta[52]', member(deb, "beta' (Table 8-16)"),
                        "Table 8-16, beta'[indexB]")
    lines_d.append('')
    tc0 = member(deb, "tC0' (Table 8-17)")
    lines_d += ["// Table 8-17, tC0'[indexA][bS - 1]", 'constexpr uint8_t kDeblockTc0[52][3] = {']
    for i in range(0, 52, 6):
        lines_d.append('    ' + ' '.join('{%s},' % ', '.join(str(v) for v in r) for r in tc0[i:i + 6])
                       + '  // %d..%d' % (i, min(i + 5, 51)))
    lines_d.append('};')

    interp = tables['interpolation']
    taps = member(interp, 'luma_6tap')
    offsets = member(interp, 'chroma_vector_vertical_offset (Table 8-10')
    bottom_on_top = member(offsets, 'reference bottom field, current top field')
    top_on_bottom = member(offsets, 'reference top field, current bottom field')
    same = member(offsets, 'otherwise')
    lines_i = ['// 8.4.2.2.1, the 6-tap filter of the luma half-sample positions (taps on E, F, G, H, I, J).',
               'inline constexpr int8_t kLumaSixTap[6] = {%s};' % ', '.join(str(t) for t in taps),
               '',
               '// Table 8-10, vertical offset of the chroma vector in field prediction, in units of the chroma',
               '// vector (1/8 chroma sample), [current field or field macroblock is bottom][reference is bottom].',
               'inline constexpr int8_t kChromaFieldMvOffset[2][2] = {{%d, %d}, {%d, %d}};'
               % (same, bottom_on_top, top_on_bottom, same)]
    return {'lib/reconstruction/quant_tables.cpp': {'norm_adjust': lines, 'chroma_qp': chroma},
            'lib/reconstruction/deblocking_tables.cpp': {'deblocking': lines_d},
            'lib/reconstruction/interpolation_tables.h': {'interpolation': lines_i}}


# ---------------------------------------------------------------------------------------------

def all_regions(tables):
    files = {}
    for part in (cavlc_regions, cabac_regions, mb_type_regions, reconstruction_regions):
        for path, regions in part(tables).items():
            files.setdefault(path, {}).update(regions)
    return files


def rewrite(text, regions, path):
    for name, lines in regions.items():
        pattern = re.compile(r'(^// BEGIN GENERATED %s\n).*?(^// END GENERATED %s$)' % (name, name),
                             re.S | re.M)
        if not pattern.search(text):
            sys.exit('gen_tables: %s has no generated part %r' % (path, name))
        body = '// Generated by scripts/gen_tables.py from the H.264 tables; edit the script, not these lines.\n'
        body += '\n'.join(lines) + '\n'
        text = pattern.sub(lambda m: m.group(1) + body + m.group(2), text, count=1)
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--tables', default=DEFAULT_TABLES, help='folder of the JSON tables')
    parser.add_argument('--check', action='store_true', help='only report out-of-date files')
    args = parser.parse_args()

    tables = {}
    for name in ('cavlc', 'cabac', 'mb_types', 'quant', 'deblocking', 'interpolation'):
        with open(os.path.join(args.tables, name + '.json'), encoding='utf-8') as f:
            tables[name] = json.load(f)

    stale = []
    for path, regions in sorted(all_regions(tables).items()):
        full = os.path.join(ROOT, path)
        with open(full, encoding='utf-8') as f:
            old = f.read()
        new = rewrite(old, regions, path)
        if new != old:
            stale.append(path)
            if not args.check:
                with open(full, 'w', encoding='utf-8') as f:
                    f.write(new)
    for path in stale:
        print(('out of date: ' if args.check else 'written: ') + path)
    return 1 if args.check and stale else 0


if __name__ == '__main__':
    sys.exit(main())
