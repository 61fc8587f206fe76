// Differential test of mail::decode_charset against the WHATWG Encoding
// Standard's reference algorithms in the text-encoding polyfill (Debian
// node-text-encoding), over every label and a set of byte strings.
// Usage: node charset_diff.js <charset_probe binary>
'use strict';
const { spawnSync } = require('child_process');

let polyfill;
try { polyfill = require('text-encoding'); } catch (e) { polyfill = require('/usr/share/nodejs/text-encoding'); }
const encodingJs = require('fs').readFileSync(require.resolve('/usr/share/javascript/text-encoding/encoding.js'), 'utf8');
const groups = JSON.parse(encodingJs.slice(encodingJs.indexOf('var encodings = ') + 16, encodingJs.indexOf('];', encodingJs.indexOf('var encodings = ')) + 1));

// Labels the standard added after the polyfill's data; Node's own decoder knows them.
const EXTRA = ['unicode20utf8', 'x-unicode20utf8', 'unicodefffe', 'csunicode', 'iso-10646-ucs-2', 'ucs-2', 'unicode', 'unicodefeff'];

const labelToName = new Map();
for (const g of groups) for (const e of g.encodings) for (const l of e.labels) labelToName.set(l, e.name);
for (const l of EXTRA) labelToName.set(l, new TextDecoder(l).encoding);

// The oracle's decoder for an encoding name. The polyfill has no index for
// ISO-8859-8-I (the standard gives it ISO-8859-8's), and mail reads the
// replacement encoding as UTF-8.
function oracle(name) {
  const n = name.toLowerCase();
  const target = n === 'iso-8859-8-i' ? 'iso-8859-8' : n === 'replacement' ? 'utf-8' : n;
  const d = new polyfill.TextDecoder(target, { ignoreBOM: true });
  return (bytes) => Buffer.from(d.decode(Uint8Array.from(bytes)), 'utf8').toString('hex');
}

// Node's own TextDecoder (ICU) as a second opinion where the polyfill errs.
function nativeOracle(name) {
  let d;
  try { d = new TextDecoder(name.toLowerCase() === 'replacement' ? 'utf-8' : name, { ignoreBOM: true }); } catch (e) { return null; }
  return (bytes) => Buffer.from(d.decode(Uint8Array.from(bytes)), 'utf8').toString('hex');
}

// Error paths where the 2018 polyfill follows older text of the standard and
// Node's ICU decoder has its own behaviour; mail follows the current standard.
const KNOWN_ORACLE_ERRORS = [
  {
    why: 'a gb18030 four-byte sequence is outside the ranges (the standard now makes it one error)',
    encodings: ['GBK', 'gb18030'],
    affects: (b) => b.some((x, i) => i + 3 < b.length && x >= 0x81 && x <= 0xfe && b[i + 1] >= 0x30 && b[i + 1] <= 0x39 &&
      b[i + 2] >= 0x81 && b[i + 2] <= 0xfe && b[i + 3] >= 0x30 && b[i + 3] <= 0x39),
  },
  {
    why: 'an EUC-JP lead is followed by a non-ASCII byte outside 0xA1..0xFE (the standard restores only ASCII bytes)',
    encodings: ['EUC-JP'],
    affects: (b) => b.some((x, i) => i + 1 < b.length && (x === 0x8e || x === 0x8f || (x >= 0xa1 && x <= 0xfe)) &&
      b[i + 1] >= 0x80 && !(b[i + 1] >= 0xa1 && b[i + 1] <= 0xfe)),
  },
  {
    why: 'an EUC-KR lead is followed by an ASCII byte without a mapping (the standard restores the ASCII byte; the polyfill drops it)',
    encodings: ['EUC-KR'],
    affects: (b) => b.some((x, i) => i + 1 < b.length && x >= 0x81 && x <= 0xfe && b[i + 1] >= 0x41 && b[i + 1] < 0x80),
  },
  {
    why: 'an ISO-2022-JP escape fails after a valid one (the polyfill never sets the output state)',
    encodings: ['ISO-2022-JP'],
    affects: (b) => {
      const valid = (i) => b[i] === 0x1b && ((b[i + 1] === 0x28 && [0x42, 0x4a, 0x49].includes(b[i + 2])) ||
        (b[i + 1] === 0x24 && [0x40, 0x42].includes(b[i + 2])));
      const first = b.findIndex((_, i) => valid(i));
      return first >= 0 && b.some((x, i) => i > first && x === 0x1b && !valid(i));
    },
  },
];

let seed = 12345;
function rand(n) { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed % n; }

const INTERESTING = [0x00, 0x0e, 0x0f, 0x1b, 0x21, 0x24, 0x28, 0x30, 0x39, 0x3f, 0x40, 0x41, 0x42, 0x49, 0x4a, 0x5c,
  0x5f, 0x7e, 0x7f, 0x80, 0x81, 0x8e, 0x8f, 0x9f, 0xa0, 0xa1, 0xc8, 0xdf, 0xe0, 0xfc, 0xfd, 0xfe, 0xff];

// Byte strings for every label, enough to tell the encodings apart.
function labelStrings() {
  const all = [];
  for (let b = 0; b < 256; b++) all.push(b);
  return [all, [0xef, 0xbb, 0xbf, 0x41], [0xfe, 0xff, 0x00, 0x41], [0xff, 0xfe, 0x41, 0x00], [0x81, 0x30, 0x81, 0x30]];
}

// A heavier set for each distinct encoding.
function encodingStrings(name) {
  const out = [];
  for (let b = 0; b < 256; b++) out.push([b]);
  const multi = !/^(ISO-8859|windows|KOI8|IBM866|macintosh|x-mac|x-user|replacement)/.test(name);
  if (multi) {
    // Every lead byte with every trail byte covers each index entry.
    for (let lead = 0x80; lead < 0x100; lead++) for (let t = 0; t < 0x100; t++) out.push([lead, t]);
    for (const a of INTERESTING) for (const b of INTERESTING) for (const c of INTERESTING) out.push([a, b, c]);
    // gb18030 four-byte forms, in and out of the ranges.
    for (let i = 0; i < 3000; i++) out.push([0x81 + rand(126), 0x30 + rand(10), 0x81 + rand(126), 0x30 + rand(10)]);
    for (let i = 0; i < 500; i++) out.push([0x81 + rand(126), 0x30 + rand(10), INTERESTING[rand(INTERESTING.length)], INTERESTING[rand(INTERESTING.length)]]);
    // ISO-2022-JP escapes and their broken forms.
    const esc = [[0x1b, 0x24, 0x42], [0x1b, 0x24, 0x40], [0x1b, 0x28, 0x42], [0x1b, 0x28, 0x4a], [0x1b, 0x28, 0x49], [0x1b, 0x24], [0x1b, 0x28], [0x1b], [0x1b, 0x24, 0x28]];
    for (const e1 of esc) for (const e2 of esc) {
      out.push([...e1, ...e2]);
      out.push([...e1, 0x30, 0x21, 0x5c, 0x7e, ...e2, 0x21]);
    }
    // UTF-16 surrogates in every arrangement.
    const units = [[0x00, 0xd8], [0x00, 0xdc], [0x41, 0x00], [0xd8, 0x00], [0xdc, 0x00], [0x00, 0x41]];
    for (const u1 of units) for (const u2 of units) { out.push([...u1, ...u2]); out.push([...u1, ...u2, 0x41]); }
  }
  for (let i = 0; i < 2000; i++) {
    const len = 1 + rand(12);
    const s = [];
    for (let k = 0; k < len; k++) s.push(rand(3) === 0 ? INTERESTING[rand(INTERESTING.length)] : rand(256));
    out.push(s);
  }
  return out;
}

const cases = [];  // [label, bytes]
for (const label of labelToName.keys()) for (const s of labelStrings()) cases.push([label, s]);
const byName = new Map();
for (const [label, name] of labelToName) if (!byName.has(name)) byName.set(name, label);
for (const [name, label] of byName) for (const s of encodingStrings(name)) cases.push([label, s]);

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const input = cases.map(([label, bytes]) => `${label}\t${hex(bytes)}`).join('\n') + '\n';
const run = spawnSync(process.argv[2], [], { input, maxBuffer: 1 << 30 });
if (run.status !== 0) {
  console.error(`probe failed: status ${run.status}\n${run.stderr}`);
  process.exit(1);
}
const got = run.stdout.toString().split('\n');
const decoders = new Map();
const natives = new Map();
let failures = 0, polyfillOnly = 0;
const knownCounts = new Map();
cases.forEach(([label, bytes], i) => {
  const name = labelToName.get(label);
  if (!decoders.has(name)) decoders.set(name, oracle(name));
  if (!natives.has(name)) natives.set(name, nativeOracle(name));
  const want = decoders.get(name)(bytes);
  if (got[i] === want) return;
  const native = natives.get(name) ? natives.get(name)(bytes) : null;
  if (got[i] === native) { polyfillOnly++; return; }
  const known = KNOWN_ORACLE_ERRORS.find((k) => k.encodings.includes(name) && k.affects(bytes));
  if (known) { knownCounts.set(known.why, (knownCounts.get(known.why) || 0) + 1); return; }
  if (++failures <= 40) console.error(`${label} (${name}) ${hex(bytes)}: got ${got[i]}, polyfill ${want}, node ${native}`);
});
for (const [why, n] of knownCounts) console.log(`${n} strings differ from both oracles where ${why}`);
if (polyfillOnly) console.log(`${polyfillOnly} strings differ from the polyfill but match Node's TextDecoder`);
console.log(`${cases.length} byte strings over ${labelToName.size} labels, ${failures} differ`);
process.exit(failures === 0 ? 0 : 1);
