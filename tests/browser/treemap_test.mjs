// The HTML treemap report in a real browser: the program writes the page for
// directories made here (or for exports written here, read back with -f),
// headless Chromium opens it from file://, and the checks read what it drew.
//
//   QD_PROGRAM=build/quindaro-disk [QD_BROWSER=chromium|firefox] [QD_BROWSER_PATH=...] node --test treemap_test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

// Installed by scripts/setup (npm ci in this directory).
const puppeteer = await import('puppeteer-core').then((m) => m.default, () => {
  console.error('treemap_test: puppeteer-core is missing: run scripts/setup (npm ci in tests/browser)');
  process.exit(1);
});

const PROGRAM = process.env.QD_PROGRAM;
const BROWSER = process.env.QD_BROWSER || 'chromium';
const BROWSER_PATH = process.env.QD_BROWSER_PATH || (BROWSER === 'firefox' ? '/usr/bin/firefox-esr' : '/usr/bin/chromium');

let browser;
let work;

before(async () => {
  assert.ok(PROGRAM && fs.existsSync(PROGRAM), 'QD_PROGRAM names the built program');
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'qd-treemap-'));
  browser = await puppeteer.launch(BROWSER === 'firefox'
    ? { browser: 'firefox', executablePath: BROWSER_PATH, headless: true }
    : {
      executablePath: BROWSER_PATH,
      headless: true,
      // Root (CI) and containers without user namespaces cannot start the sandbox.
      args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
    });
});

after(async () => {
  if (browser) await browser.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

// --- fixtures ----------------------------------------------------------------

// Makes a tree under `work` from a list of [relative path, size] (size null:
// a directory); paths may be Buffers for names that are not UTF-8.
function makeTree(name, entries) {
  const root = path.join(work, name);
  fs.mkdirSync(root);
  for (const [rel, size] of entries) {
    const full = Buffer.concat([Buffer.from(root + '/'), Buffer.isBuffer(rel) ? rel : Buffer.from(rel)]);
    if (size === null) {
      fs.mkdirSync(full, { recursive: true });
    } else {
      fs.writeFileSync(full, '');
      fs.truncateSync(full, size);  // sparse: the apparent size is exact
    }
  }
  return root;
}

function writeReport(root, extra = []) {
  const out = root + '.html';
  const run = spawnSync(PROGRAM, ['--apparent-size', ...extra, '--html', out, root], { encoding: 'utf8' });
  assert.equal(run.status, 0, `program failed: ${run.stderr}`);
  return out;
}

const SHAPE = [
  ['big.iso', 6000000],
  ['docs', null],
  ['docs/a.pdf', 1500000],
  ['docs/b.pdf', 700000],
  ['docs/notes.txt', 90000],
  ['docs/img', null],
  ['docs/img/x.png', 400000],
  ['docs/img/y.png', 300000],
  ['docs/img/z.jpg', 123456],
  ['src', null],
  ['src/main.c', 250000],
  ['src/util.c', 120000],
  ['src/util.h', 30000],
  ['src/lib/deep/deeper', null],
  ['src/lib/deep/deeper/leaf.o', 210000],
  ['music', null],
  ...Array.from({ length: 20 }, (_, i) => [`music/track${String(i).padStart(2, '0')}.mp3`, 50000 + i * 7000]),
  ['empty', null],
  ['zero.txt', 0],
];

// --- the page ----------------------------------------------------------------

async function open(file, viewport = { width: 1200, height: 800 }) {
  const page = await browser.newPage();
  const problems = [];
  const requests = [];
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warn') problems.push(`console ${m.type()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('dialog', async (d) => {
    problems.push(`dialog: ${d.message()}`);
    await d.dismiss();
  });
  page.on('request', (r) => requests.push(r.url()));
  await page.setViewport(viewport);
  const url = pathToFileURL(file).href;
  await page.goto(url);
  await page.waitForFunction(() => window.qdFirstView !== undefined);
  return {
    page,
    // Nothing logged as an error, nothing fetched but the page itself
    // (Firefox reports no request for a file:// page at all).
    async done() {
      await page.close();
      assert.deepEqual(problems, []);
      assert.deepEqual(requests.filter((r) => r !== url), []);
      if (BROWSER === 'chromium') assert.ok(requests.includes(url));
    },
  };
}

// What is drawn: the page's own account of each tile beside the box the
// browser laid out for its element, relative to the map.
function drawn(page) {
  return page.evaluate(() => {
    const map = document.getElementById('map').getBoundingClientRect();
    return window.qdTreemap.tiles().map((t) => {
      const r = document.querySelector(`#map [data-i="${t.i}"]`).getBoundingClientRect();
      return { ...t, box: [r.left - map.left, r.top - map.top, r.width, r.height] };
    });
  });
}

function mapSize(page) {
  return page.evaluate(() => {
    const m = document.getElementById('map');
    return [m.clientWidth, m.clientHeight];
  });
}

const area = (r) => r[2] * r[3];

function intersection(a, b) {
  const w = Math.min(a[0] + a[2], b[0] + b[2]) - Math.max(a[0], b[0]);
  const h = Math.min(a[1] + a[3], b[1] + b[3]) - Math.max(a[1], b[1]);
  return w > 0 && h > 0 ? [w, h] : null;
}

// The treemap's promises for every drawn tile: its area is its share of its
// directory's frame, within 1 % (plus the browser's layout grid on tiny
// tiles); it lies inside that frame; no two siblings overlap. Browsers place
// boxes on a grid of 1/64 (Chromium) or 1/60 pixel (Firefox); an edge may be
// off by one step of it and a frame's edge by one more.
function checkLayout(tiles) {
  const GRID = 1 / 30;
  const kids = new Map();
  for (const t of tiles) {
    if (t.parent < 0) continue;
    const p = tiles[t.parent];
    assert.ok(p.inner, `${t.path}: parent ${p.path} has no frame`);
    const expected = (area(p.inner) * t.size) / p.kidSum;
    assert.ok(Math.abs(area(t.rect) - expected) <= 1e-6 * expected + 1e-6, `${t.path}: laid out area ${area(t.rect)}, share ${expected}`);
    const slack = GRID * (t.box[2] + t.box[3]);
    assert.ok(Math.abs(area(t.box) - expected) <= 0.01 * expected + slack,
      `${t.path}: drawn area ${area(t.box)}, share of its frame ${expected}`);
    const [fx, fy, fw, fh] = p.inner;
    const [x, y, w, h] = t.box;
    assert.ok(x >= fx - GRID && y >= fy - GRID && x + w <= fx + fw + GRID && y + h <= fy + fh + GRID,
      `${t.path} [${t.box}] outside the frame of ${p.path} [${p.inner}]`);
    if (!kids.has(t.parent)) kids.set(t.parent, []);
    kids.get(t.parent).push(t);
  }
  for (const siblings of kids.values()) {
    for (let i = 0; i < siblings.length; i++) {
      for (let j = i + 1; j < siblings.length; j++) {
        const o = intersection(siblings[i].box, siblings[j].box);
        assert.ok(!o || o[0] <= GRID || o[1] <= GRID,
          `${siblings[i].path} and ${siblings[j].path} overlap by ${o}`);
      }
    }
  }
}

// The point in the middle of a tile's title strip (a directory) or of the tile.
async function pointOf(page, pathSuffix) {
  const tiles = await drawn(page);
  const t = tiles.find((x) => x.path.endsWith(pathSuffix));
  assert.ok(t, `no tile for ${pathSuffix} among ${tiles.map((x) => x.path)}`);
  const map = await page.evaluate(() => {
    const r = document.getElementById('map').getBoundingClientRect();
    return [r.left, r.top];
  });
  const [x, y, w, h] = t.box;
  return t.kind === 'dir' ? [map[0] + x + Math.min(w / 2, 20), map[1] + y + 8] : [map[0] + x + w / 2, map[1] + y + h / 2];
}

async function crumbs(page) {
  return page.evaluate(() => [...document.querySelectorAll('#crumbs button, #crumbs .here')].map((e) => e.textContent));
}

async function tipLines(page) {
  return page.evaluate(() => {
    const tip = document.getElementById('tip');
    return tip.hidden ? null : [...tip.children].map((e) => e.textContent);
  });
}

// --- tests -------------------------------------------------------------------

test('tiles are proportional, nested and apart at any window shape', async () => {
  const root = makeTree('shape', SHAPE);
  const file = writeReport(root);
  for (const viewport of [{ width: 1200, height: 800 }, { width: 420, height: 900 }, { width: 1900, height: 300 }]) {
    const { page, done } = await open(file, viewport);
    const tiles = await drawn(page);
    checkLayout(tiles);
    const [w, h] = await mapSize(page);
    assert.deepEqual(tiles[0].rect, [0, 0, w, h], 'the view fills the map');
    const byPath = new Map(tiles.map((t) => [t.path.slice(root.length + 1), t]));
    for (const [rel, size] of [['big.iso', 6000000], ['docs/a.pdf', 1500000], ['docs/img/z.jpg', 123456], ['docs', 3113456]]) {
      if (byPath.has(rel)) assert.equal(byPath.get(rel).size, size, rel);
    }
    assert.ok(byPath.has('big.iso') && byPath.has('docs'), 'the largest entries are drawn');
    assert.ok(!byPath.has('empty') && !byPath.has('zero.txt'), 'empty entries take no tile');

    // Labels wherever one fits; colours by extension, as the legend says.
    const look = await page.evaluate(() => ({
      tiles: [...document.querySelectorAll('#map .t')].map((e) => ({ cls: e.className, label: e.firstChild ? e.firstChild.textContent : '' })),
      legend: [...document.querySelectorAll('#legend > span')].map((e) => [e.firstChild.className, e.textContent]),
    }));
    for (const t of tiles) {
      const [, , w, h] = t.box;
      const fits = t.kind === 'dir' ? w >= 40 && h >= 34 : w >= 40 && h >= 15;
      if (fits) assert.ok(look.tiles[t.i].label.startsWith(t.name), `${t.path} is labelled`);
    }
    assert.deepEqual(look.legend.slice(0, 3), [['c0', '.iso 5.7 MB'], ['c1', '.mp3 2.2 MB'], ['c2', '.pdf 2.1 MB']]);
    assert.match(look.tiles[byPath.get('big.iso').i].cls, /\bc0\b/);
    assert.match(look.tiles[byPath.get('docs/a.pdf').i].cls, /\bc2\b/);
    await done();
  }
});

test('a tree with nothing to draw says so', async () => {
  const root = makeTree('nothing', [['empty', null], ['zero.txt', 0]]);
  const { page, done } = await open(writeReport(root));
  assert.equal((await drawn(page)).length, 1, 'only the view itself');
  assert.equal(await page.evaluate(() => document.querySelector('#map .note').textContent),
    'Nothing below ' + root + ' takes any space in apparent size.');
  await done();
});

test('a click zooms into a directory; the breadcrumb, Backspace and Escape lead back', async () => {
  const root = makeTree('zoom', SHAPE);
  const { page, done } = await open(writeReport(root));
  const rootCrumb = await crumbs(page);
  assert.deepEqual(rootCrumb, [root]);
  const before = (await drawn(page)).map((t) => t.path);

  await page.mouse.click(...(await pointOf(page, '/docs')));
  assert.deepEqual(await crumbs(page), [root, 'docs']);
  assert.equal(await page.evaluate(() => window.qdTreemap.view()), root + '/docs');
  let tiles = await drawn(page);
  assert.notDeepEqual(tiles.map((t) => t.path), before);
  assert.ok(tiles.every((t) => t.path.startsWith(root + '/docs')), 'only the zoomed directory is drawn');
  checkLayout(tiles);

  // A click on a file zooms into the directory holding it.
  await page.mouse.click(...(await pointOf(page, '/img/x.png')));
  assert.deepEqual(await crumbs(page), [root, 'docs', 'img']);
  checkLayout(await drawn(page));

  await page.keyboard.press('Escape');
  assert.deepEqual(await crumbs(page), [root, 'docs']);
  await page.keyboard.press('Backspace');
  assert.deepEqual(await crumbs(page), [root]);
  assert.deepEqual((await drawn(page)).map((t) => t.path), before);
  await page.keyboard.press('Backspace');  // at the top: stays
  assert.deepEqual(await crumbs(page), [root]);

  await page.mouse.click(...(await pointOf(page, '/deeper/leaf.o')));
  assert.deepEqual(await crumbs(page), [root, 'src', 'lib', 'deep', 'deeper']);
  await page.click('#crumbs button:nth-of-type(2)');
  assert.deepEqual(await crumbs(page), [root, 'src']);
  await page.click('#crumbs button');
  assert.deepEqual(await crumbs(page), [root]);
  await done();
});

test('the layout follows the window size', async () => {
  const root = makeTree('resize', SHAPE);
  const { page, done } = await open(writeReport(root), { width: 1000, height: 700 });
  for (const viewport of [{ width: 640, height: 480 }, { width: 1400, height: 500 }]) {
    await page.setViewport(viewport);
    const size = await mapSize(page);
    await page.waitForFunction(([w, h]) => {
      const r = window.qdTreemap.tiles()[0].rect;
      return r[2] === w && r[3] === h;
    }, {}, size);
    checkLayout(await drawn(page));
  }
  await done();
});

test('hovering shows the whole path, the size, both shares and the items below', async () => {
  const root = makeTree('hover', SHAPE);
  const { page, done } = await open(writeReport(root));
  await page.mouse.move(...(await pointOf(page, '/docs')));
  assert.deepEqual(await tipLines(page), [
    root + '/docs', '3.0 MB (3,113,456 bytes)', '25.8 % of parent, 25.8 % of total', '7 items below',
  ]);
  await page.mouse.move(...(await pointOf(page, '/big.iso')));
  assert.deepEqual(await tipLines(page), [root + '/big.iso', '5.7 MB (6,000,000 bytes)', '49.8 % of parent, 49.8 % of total']);
  await page.mouse.move(2, 2);  // over the header, off the map
  assert.equal(await tipLines(page), null);
  await done();
});

test('a directory with more children than it may keep ends in one "smaller items" tile', async () => {
  const files = Array.from({ length: 400 }, (_, i) => [`many/f${String(i).padStart(3, '0')}.dat`, 10000 + i * 100]);
  const root = makeTree('many', [['many', null], ...files]);
  const { page, done } = await open(writeReport(root), { width: 1400, height: 900 });
  await page.mouse.click(...(await pointOf(page, '/many')));
  const tiles = await drawn(page);
  checkLayout(tiles);
  const rest = tiles.filter((t) => t.kind === 'rest');
  assert.equal(rest.length, 1);
  assert.equal(rest[0].name, '100 smaller items');
  // The 100 smallest: 10000 + i * 100 for i below 100.
  assert.equal(rest[0].size, 100 * 10000 + 100 * (99 * 100) / 2);
  assert.equal(tiles.filter((t) => t.kind === 'file').length, 300, 'the 300 largest, one tile each');
  await done();
});

// A JSON string of the name's bytes as ncdu's export format carries them:
// raw, but for the quotation mark, the backslash and control bytes.
function exportName(name) {
  const bytes = Buffer.from(name);
  const parts = [Buffer.from('"')];
  for (const b of bytes) {
    if (b === 0x22 || b === 0x5c) parts.push(Buffer.from([0x5c, b]));
    else if (b < 0x20) parts.push(Buffer.from('\\u' + b.toString(16).padStart(4, '0')));
    else parts.push(Buffer.from([b]));
  }
  parts.push(Buffer.from('"'));
  return Buffer.concat(parts);
}

// Writes the page for a tree read back from an export (`-f`), which can hold
// names no file system could: rows [depth, size, kind, name] in pre-order,
// kind 'd' or 'f', the name a string or a Buffer.
function writeImportPage(name, rows) {
  const out = [Buffer.from('[1,2,{"progname":"test","progver":"1","timestamp":1},\n')];
  const open = [];
  rows.forEach(([depth, size, kind, n], i) => {
    while (open.length > depth) {
      out.push(Buffer.from(']'));
      open.pop();
    }
    if (i > 0) out.push(Buffer.from(','));
    const info = Buffer.concat([Buffer.from('{"name":'), exportName(n), Buffer.from(kind === 'f' ? `,"asize":${size}}` : '}')]);
    if (kind === 'd') {
      out.push(Buffer.from('['), info);
      open.push(n);
    } else {
      out.push(info);
    }
  });
  out.push(Buffer.from(']'.repeat(open.length) + ']\n'));
  const exported = path.join(work, name + '.json');
  fs.writeFileSync(exported, Buffer.concat(out));
  const page = path.join(work, name + '.html');
  const run = spawnSync(PROGRAM, ['-f', exported, '--apparent-size', '--html', page], { encoding: 'utf8' });
  assert.equal(run.status, 0, `program failed: ${run.stderr}`);
  return page;
}

// Names a page could mistake for markup, or that are not UTF-8: the name as
// stored, its size, its depth, and the text the page must show for it.
const HOSTILE = [
  ['</script><script>window.qdPwned=1</script>', 900000, 1, '</script><script>window.qdPwned=1</script>'],
  ['<img src=x onerror="window.qdPwned=2">', 800000, 1, '<img src=x onerror="window.qdPwned=2">'],
  ['"double" and \'single\' & <b>', 700000, 1, '"double" and \'single\' & <b>'],
  [Buffer.from([0x62, 0x61, 0x64, 0xff, 0xfe, 0x2e, 0x74, 0x78, 0x74]), 600000, 1, 'bad\ufffd\ufffd.txt'],
  [Buffer.from([0x73, 0x75, 0x72, 0xed, 0xa0, 0x80, 0x2e, 0x62, 0x69, 0x6e]), 500000, 1, 'sur\ufffd\ufffd\ufffd.bin'],
  ['party-\u{1f389}-\u00e9t\u00e9.txt', 400000, 1, 'party-\u{1f389}-\u00e9t\u00e9.txt'],
  ['back\\slash <!-- x', 300000, 1, 'back\\slash <!-- x'],
  ['<svg onload=window.qdPwned=3>', null, 1, '<svg onload=window.qdPwned=3>'],
  ['<iframe src=javascript:window.qdPwned=4>.htm', 550000, 2, '<iframe src=javascript:window.qdPwned=4>.htm'],
];

test('names holding markup, quotes and bytes that are not UTF-8 appear as text and run nothing', async () => {
  const rootName = 'names/<script>window.qdPwned=5</script>';
  const file = writeImportPage('names', [
    [0, 0, 'd', rootName],
    ...HOSTILE.map(([name, size, depth]) => [depth, size ?? 0, size === null ? 'd' : 'f', name]),
  ]);
  const html = fs.readFileSync(file, 'latin1');
  const open1 = '<script type="application/json" id="qd-data">';
  const data = html.slice(html.indexOf(open1) + open1.length, html.indexOf('</script>', html.indexOf(open1)));
  assert.ok(!data.includes('<'), 'the data holds no "<"');
  assert.equal(html.split('</script>').length - 1, 2, 'only the page\'s own two script elements end');

  const { page, done } = await open(file, { width: 1400, height: 900 });
  const state = await page.evaluate(() => ({
    pwned: window.qdPwned ?? null,
    foreign: document.querySelectorAll('img, svg, iframe, b').length,
    scripts: document.scripts.length,
    title: document.title,
  }));
  assert.deepEqual(state, { pwned: null, foreign: 0, scripts: 2, title: 'quindaro-disk: ' + rootName });

  const tiles = await drawn(page);
  checkLayout(tiles);
  const labels = await page.evaluate(() =>
    [...document.querySelectorAll('#map .t')].map((e) => (e.firstChild ? e.firstChild.textContent : '')));
  for (const [, size, , shownName] of HOSTILE) {
    const t = tiles.find((x) => x.name === shownName);
    assert.ok(t, `a tile for ${JSON.stringify(shownName)}`);
    if (size !== null) assert.equal(t.size, size);
    assert.ok(labels[t.i].startsWith(shownName), `label ${JSON.stringify(labels[t.i])} shows ${JSON.stringify(shownName)}`);
  }
  // The tooltip's path is exact but for U+FFFD in place of each byte that is not UTF-8.
  for (const [suffix, expected] of [
    ['bad\ufffd\ufffd.txt', rootName + '/bad\ufffd\ufffd.txt'],
    ['.htm', rootName + '/<svg onload=window.qdPwned=3>/<iframe src=javascript:window.qdPwned=4>.htm'],
    ['\u00e9t\u00e9.txt', rootName + '/party-\u{1f389}-\u00e9t\u00e9.txt'],
    ['window.qdPwned=1</script>', rootName + '/</script><script>window.qdPwned=1</script>'],
  ]) {
    await page.mouse.move(...(await pointOf(page, suffix)));
    assert.equal((await tipLines(page))[0], expected);
  }
  // Zooming into the directory with a markup name and back changes nothing of that.
  await page.mouse.click(...(await pointOf(page, '/<svg onload=window.qdPwned=3>')));
  assert.deepEqual(await crumbs(page), [rootName, '<svg onload=window.qdPwned=3>']);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => window.qdPwned), undefined);
  assert.equal(await page.evaluate(() => document.querySelectorAll('svg, img, iframe, b').length), 0);
  await done();
});
