// The treemap page's size labels against the table the browser's tests read
// too (sizes.txt): the page and the browser show the same text for a size.
// The page's size code is run as written, cut from the script between its
// first line and the function after it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const here = new URL('.', import.meta.url);
const script = readFileSync(new URL('../../src/formats/html/treemap.js', here), 'utf8');
const start = script.indexOf('  const SI = data.si === true;');
const end = script.indexOf('  function percent(');
assert.ok(start > 0 && end > start, 'the size code is where the page keeps it');
const sizeCode = script.slice(start, end);

function formatterFor(si) {
  const context = { data: { si } };
  vm.runInNewContext(sizeCode + '\nthis.formatSize = formatSize;', context);
  return context.formatSize;
}

const rows = readFileSync(new URL('sizes.txt', here), 'utf8')
  .split('\n')
  .filter((line) => line && !line.startsWith('#'))
  .map((line) => line.split('|'));

test('sizes on the page are labelled as in the browser', () => {
  assert.ok(rows.length >= 10);
  const binary = formatterFor(false);
  const si = formatterFor(true);
  for (const [bytes, wantBinary, wantSi] of rows) {
    assert.equal(binary(Number(bytes)), wantBinary, bytes + ' bytes');
    assert.equal(si(Number(bytes)), wantSi, bytes + ' bytes with --si');
  }
});

test('a page without the flag shows binary steps', () => {
  assert.equal(formatterFor(undefined)(1536), '1.5 KB');
});
