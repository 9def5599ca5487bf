// Measures the treemap report on a directory: the time to write the page,
// its size, and the time to the first view in headless Chromium.
//
//   node bench/treemap.mjs PROGRAM DIR [--runs N] [--apparent-size] [--size WxH] [--screenshot FILE]
//                          [--browser chromium|firefox]
//
// The page is written once; each run opens it in a fresh tab from file:// and
// reads the time the page itself records once its first frame after drawing
// has begun (window.qdFirstView, milliseconds since navigation started). The
// browser is started once, before the runs. Prints one line of Markdown.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const puppeteer = createRequire(path.join(repo, 'tests/browser/package.json'))('puppeteer-core');

const args = process.argv.slice(2);
const [program, dir] = args;
if (!program || !dir) {
  console.error('usage: node bench/treemap.mjs PROGRAM DIR [--runs N] [--apparent-size] [--size WxH] [--screenshot FILE] [--browser B]');
  process.exit(2);
}
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const runs = Number(option('--runs', '5'));
const [width, height] = option('--size', '1920x1080').split('x').map(Number);
const apparent = args.includes('--apparent-size');
const screenshot = option('--screenshot', null);
const browserName = option('--browser', 'chromium');

const out = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'qd-treemap-bench-')), 'report.html');
const started = process.hrtime.bigint();
const run = spawnSync(program, [...(apparent ? ['--apparent-size'] : []), '--html', out, dir], { stdio: ['ignore', 'ignore', 'inherit'] });
const writeMs = Number(process.hrtime.bigint() - started) / 1e6;
if (run.status !== 0) process.exit(1);
const bytes = fs.statSync(out).size;

const browser = await puppeteer.launch(browserName === 'firefox'
  ? { browser: 'firefox', executablePath: process.env.QD_BROWSER_PATH || '/usr/bin/firefox-esr', headless: true }
  : {
    executablePath: process.env.QD_BROWSER_PATH || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
const times = [];
let tiles = 0, shown = 0, entries = 0;
for (let i = 0; i < runs; i++) {
  const page = await browser.newPage();
  await page.setViewport({ width, height });
  await page.goto(pathToFileURL(out).href);
  await page.waitForFunction(() => window.qdFirstView !== undefined, { timeout: 60000 });
  times.push(await page.evaluate(() => window.qdFirstView));
  [tiles, shown, entries] = await page.evaluate(() => {
    const d = JSON.parse(document.getElementById('qd-data').textContent);
    return [document.querySelectorAll('#map .t').length, d.shown, d.files + d.dirs];
  });
  if (screenshot && i === runs - 1) await page.screenshot({ path: screenshot });
  await page.close();
}
await browser.close();
fs.rmSync(path.dirname(out), { recursive: true, force: true });

times.sort((a, b) => a - b);
const median = times[Math.floor(times.length / 2)];
const fmt = (v) => v.toFixed(0);
console.log(`| ${dir} | ${browserName} | ${apparent ? 'apparent' : 'disk'} | ${entries} | ${shown} | ${tiles} | ${(bytes / 1e6).toFixed(2)} MB | ` +
  `${fmt(writeMs)} ms | ${fmt(median)} ms (${fmt(times[0])}-${fmt(times[times.length - 1])}) |`);
