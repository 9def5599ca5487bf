'use strict';
// The treemap page: reads the embedded tree, lays it out as a squarified
// treemap (Bruls, Huizing and van Wijk, 2000) nested by directory, and draws
// only the tiles large enough to see. Every name reaches the page as text,
// never as markup.
(function () {
  // Data shapes, as the program writes them:
  //   file       [name, size, colour]   (colour: legend position, absent for others)
  //   directory  [name, size, items below, [children], smaller count, smaller size, flags]
  //              (the last three absent when zero)
  // Children come largest first. Names are JSON strings in which a byte that
  // is not UTF-8 arrives as the lone surrogate U+DC80..U+DCFF.
  const data = JSON.parse(document.getElementById('qd-data').textContent);

  const HEADER = 17;    // a directory frame's title strip, border included
  const PAD = 2;        // a frame's border and gap on the other sides
  const MIN_SIDE = 3;   // tiles thinner than this are not drawn
  const MIN_AREA = 16;  // nor smaller than this, in square pixels
  const FLAG_UNREAD = 1, FLAG_OTHER_FS = 2, FLAG_PSEUDO_FS = 4, FLAG_NOT_READ = 128;

  const NOT_UTF8 = /[\udc80-\udcff]/gu;
  function shown(name) {
    return name.replace(NOT_UTF8, '\ufffd');
  }

  // A path is its names joined with "/", none added while the text is empty
  // or already ends in one.
  function join(path, name) {
    return path === '' || path.endsWith('/') ? path + name : path + '/' + name;
  }

  function makeNode(raw, parent) {
    const depth = parent ? parent.depth + 1 : 0;
    if (!Array.isArray(raw[3])) {
      return { kind: 'file', name: raw[0], size: raw[1], colour: raw.length > 2 ? raw[2] : -1, parent, depth };
    }
    return {
      kind: 'dir', name: raw[0], size: raw[1], items: raw[2], parent, depth,
      restCount: raw[4] || 0, restSize: raw[5] || 0, flags: raw[6] || 0, kids: [], kidSum: 0,
    };
  }

  // Iterative: frames nest as deep as the tree does.
  function buildTree(rawRoot) {
    const root = makeNode(rawRoot, null);
    const work = [[root, rawRoot[3]]];
    while (work.length) {
      const [node, raws] = work.pop();
      const kids = [];
      for (const raw of raws) {
        const child = makeNode(raw, node);
        kids.push(child);
        if (child.kind === 'dir') work.push([child, raw[3]]);
      }
      if (node.restSize > 0) {
        kids.push({ kind: 'rest', name: '', size: node.restSize, count: node.restCount, parent: node, depth: node.depth + 1 });
      }
      // A stable sort: equal sizes keep the program's order.
      node.kids = kids.filter((k) => k.size > 0).sort((a, b) => b.size - a.size);
      node.kidSum = node.kids.reduce((sum, k) => sum + k.size, 0);
    }
    return root;
  }

  const root = buildTree(data.root);

  function pathOf(node) {
    const names = [];
    for (let n = node; n; n = n.parent) names.push(n.kind === 'rest' ? restLabel(n) : n.name);
    let path = '';
    for (let i = names.length - 1; i >= 0; i--) path = join(path, names[i]);
    return path;
  }

  function restLabel(node) {
    return formatCount(node.count) + (node.count === 1 ? ' smaller item' : ' smaller items');
  }

  function plural(n, one, many) {
    return formatCount(n) + ' ' + (n === 1 ? one : many);
  }

  function formatCount(n) {
    return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  }

  // Sizes with the browser's labels and arithmetic: binary steps labelled
  // KB, MB, GB (kB, MB, GB in steps of 1000 when the program was given
  // --si), one decimal rounded as printf rounds it (a tie to the even digit).
  const SI = data.si === true;
  const BASE = SI ? 1000 : 1024;
  const STEP = SI ? 0.001 : 0.0009765625;
  const UNITS = SI ? ['kB', 'MB', 'GB', 'TB', 'PB'] : ['KB', 'MB', 'GB', 'TB', 'PB'];
  function oneDecimal(x) {
    const tenths = x * 10, n = Math.floor(tenths);
    if (tenths - n === 0.5 && n % 2 === 0) return (n / 10).toFixed(1);
    return x.toFixed(1);
  }
  function formatSize(bytes) {
    let x = bytes;
    if (x < BASE) return bytes + ' B';
    let unit = 0;
    for (let k = 0; k < UNITS.length; k++) {
      x *= STEP;
      unit = k;
      if (x < BASE) break;
    }
    return oneDecimal(x) + ' ' + UNITS[unit];
  }

  function percent(part, whole) {
    if (!(whole > 0)) return '-';
    return (100 * part / whole).toFixed(1) + ' %';
  }

  // Lays `items` (sizes above zero, largest first, summing to `sum`) into the
  // rectangle: rows along the shorter side, each row grown while that does
  // not make its worst aspect ratio worse. Gives [x, y, w, h] per item.
  function squarify(items, sum, x, y, w, h) {
    const out = new Array(items.length);
    if (!(sum > 0) || w <= 0 || h <= 0) return out;
    const scale = (w * h) / sum;
    let i = 0;
    while (i < items.length) {
      const side = Math.min(w, h);
      const side2 = side * side;
      let rowArea = 0, rowMin = Infinity, rowMax = 0, worst = Infinity, j = i;
      while (j < items.length) {
        const a = items[j].size * scale;
        const area = rowArea + a, lo = Math.min(rowMin, a), hi = Math.max(rowMax, a);
        const ratio = Math.max((side2 * hi) / (area * area), (area * area) / (side2 * lo));
        if (j > i && ratio > worst) break;
        rowArea = area; rowMin = lo; rowMax = hi; worst = ratio; j++;
      }
      const last = j === items.length;
      const filled = last ? w * h : rowArea;   // the last row takes what rounding left
      if (w >= h) {
        const t = last ? w : filled / h;
        let yy = y;
        for (let k = i; k < j; k++) {
          const len = k === j - 1 ? y + h - yy : (items[k].size * scale / rowArea) * h;
          out[k] = [x, yy, t, len];
          yy += len;
        }
        x += t; w -= t;
      } else {
        const t = last ? h : filled / w;
        let xx = x;
        for (let k = i; k < j; k++) {
          const len = k === j - 1 ? x + w - xx : (items[k].size * scale / rowArea) * w;
          out[k] = [xx, y, len, t];
          xx += len;
        }
        y += t; h -= t;
      }
      i = j;
    }
    return out;
  }

  const map = document.getElementById('map');
  const tip = document.getElementById('tip');
  const crumbs = document.getElementById('crumbs');
  let stack = [root];        // the zoom path, root first
  let tiles = [];            // what the last drawing shows, by data-i
  let drawnSize = [0, 0];    // the map's size at the last drawing

  function tileElement(node, x, y, w, h, index) {
    const el = document.createElement('div');
    let cls = 't ';
    if (node.kind === 'dir') cls += 'dir' + (node.depth % 2 ? ' odd' : '') + (node.flags & (FLAG_UNREAD | FLAG_NOT_READ) ? ' unread' : '');
    else if (node.kind === 'rest') cls += 'rest';
    else cls += node.colour >= 0 ? 'c' + node.colour : 'other';
    el.className = cls;
    el.setAttribute('data-i', index);
    el.style.cssText = 'left:' + x + 'px;top:' + y + 'px;width:' + w + 'px;height:' + h + 'px';
    return el;
  }

  function label(el, cls, text) {
    const span = document.createElement('span');
    span.className = cls;
    span.textContent = text;
    el.appendChild(span);
  }

  // Draws `node` in the rectangle and, for a directory with room, its
  // children inside its frame; iterative, as frames nest as deep as the tree.
  function draw(first, frag) {
    const work = [first];
    while (work.length) {
      const [node, x, y, w, h, parent] = work.pop();
      const index = tiles.length;
      const tile = { node, x, y, w, h, parent, inner: null };
      tiles.push(tile);
      const el = tileElement(node, x, y, w, h, index);
      frag.appendChild(el);
      if (node.kind !== 'dir') {
        if (w >= 40 && h >= 15) {
          label(el, 'l', node.kind === 'rest' ? restLabel(node) : shown(node.name));
          if (h >= 28) label(el, 'l', formatSize(node.size));
        }
        continue;
      }
      const titled = w >= 40 && h >= 2 * HEADER;
      if (titled) label(el, 'h', shown(node.name) + '  ' + formatSize(node.size));
      const top = titled ? HEADER : PAD;
      const ix = x + PAD, iy = y + top, iw = w - 2 * PAD, ih = h - top - PAD;
      if (iw < MIN_SIDE || ih < MIN_SIDE || node.kids.length === 0) continue;
      tile.inner = [ix, iy, iw, ih];
      const rects = squarify(node.kids, node.kidSum, ix, iy, iw, ih);
      for (let k = node.kids.length - 1; k >= 0; k--) {
        const r = rects[k];
        if (!r || r[2] < MIN_SIDE || r[3] < MIN_SIDE || r[2] * r[3] < MIN_AREA) continue;
        work.push([node.kids[k], r[0], r[1], r[2], r[3], index]);
      }
    }
  }

  function render() {
    const view = stack[stack.length - 1];
    renderCrumbs();  // first: it may change the height left for the map
    tiles = [];
    const frag = document.createDocumentFragment();
    drawnSize = [map.clientWidth, map.clientHeight];
    draw([view, 0, 0, drawnSize[0], drawnSize[1], -1], frag);
    if (view.kids.length === 0) {
      const note = document.createElement('p');
      note.className = 'note';
      note.textContent = 'Nothing below ' + shown(view.name) + ' takes any space in ' + data.measure + '.';
      frag.appendChild(note);
    }
    map.replaceChildren(frag);
    hideTip();
  }

  function renderCrumbs() {
    const parts = [];
    stack.forEach((node, i) => {
      if (i > 0) {
        const sep = document.createElement('span');
        sep.className = 'sep';
        sep.textContent = ' / ';
        parts.push(sep);
      }
      const text = shown(node.name);
      if (i === stack.length - 1) {
        const here = document.createElement('span');
        here.className = 'here';
        here.textContent = text;
        here.setAttribute('aria-current', 'page');
        parts.push(here);
      } else {
        const b = document.createElement('button');
        b.type = 'button';
        b.textContent = text;
        b.addEventListener('click', () => zoom(stack.slice(0, i + 1)));
        parts.push(b);
      }
    });
    crumbs.replaceChildren(...parts);
  }

  function zoom(newStack) {
    stack = newStack;
    render();
  }

  function zoomInto(node) {
    const chain = [];
    for (let n = node; n; n = n.parent) chain.push(n);
    zoom(chain.reverse());
  }

  function up() {
    if (stack.length > 1) zoom(stack.slice(0, -1));
  }

  function tileAt(target) {
    const el = target instanceof Element ? target.closest('.t') : null;
    return el ? tiles[Number(el.dataset.i)] : null;
  }

  map.addEventListener('click', (ev) => {
    const tile = tileAt(ev.target);
    if (!tile) return;
    const view = stack[stack.length - 1];
    let node = tile.node;
    if (node.kind !== 'dir') node = node.parent;
    if (node && node !== view) zoomInto(node);
  });

  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Backspace' || ev.key === 'Escape') {
      ev.preventDefault();
      up();
    }
  });

  // --- tooltip -------------------------------------------------------------

  let tipTile = null;
  function hideTip() {
    tip.hidden = true;
    tipTile = null;
  }

  function tipLine(text, cls) {
    const div = document.createElement('div');
    if (cls) div.className = cls;
    div.textContent = text;
    return div;
  }

  function tipContent(node) {
    const lines = [tipLine(shown(pathOf(node)), 'path')];
    lines.push(tipLine(formatSize(node.size) + (node.size >= BASE ? ' (' + formatCount(node.size) + ' bytes)' : '')));
    const shares = [];
    if (node.parent) shares.push(percent(node.size, node.parent.size) + ' of parent');
    shares.push(percent(node.size, data.total) + ' of total');
    lines.push(tipLine(shares.join(', ')));
    if (node.kind === 'dir') {
      lines.push(tipLine(formatCount(node.items) + (node.items === 1 ? ' item below' : ' items below')));
      if (node.flags & FLAG_UNREAD) lines.push(tipLine('could not be read in full'));
      if (node.flags & FLAG_OTHER_FS) lines.push(tipLine('on another file system: not entered'));
      if (node.flags & FLAG_PSEUDO_FS) lines.push(tipLine('a pseudo file system: not entered'));
      if (node.flags & FLAG_NOT_READ) lines.push(tipLine('not read: at the --read-depth limit'));
    } else if (node.kind === 'rest') {
      lines.push(tipLine('shown as one tile: each is too small to draw'));
    }
    return lines;
  }

  map.addEventListener('mousemove', (ev) => {
    const tile = tileAt(ev.target);
    if (!tile) {
      hideTip();
      return;
    }
    if (tile !== tipTile) {
      tipTile = tile;
      tip.replaceChildren(...tipContent(tile.node));
      tip.hidden = false;
    }
    const gap = 14;
    const r = tip.getBoundingClientRect();
    let left = ev.clientX + gap, top = ev.clientY + gap;
    if (left + r.width > window.innerWidth) left = Math.max(0, ev.clientX - gap - r.width);
    if (top + r.height > window.innerHeight) top = Math.max(0, ev.clientY - gap - r.height);
    tip.style.left = left + 'px';
    tip.style.top = top + 'px';
  });
  map.addEventListener('mouseleave', hideTip);

  // --- header --------------------------------------------------------------

  function renderHeader() {
    const path = shown(data.path);
    document.title = 'quindaro-disk: ' + path;
    const entries = data.files + data.dirs;
    let text = path + ': ' + formatSize(data.total) + ' ' + data.measure + ', ' + plural(data.files, 'file', 'files') +
      ', ' + plural(data.dirs, 'directory', 'directories');
    if (data.unreadable > 0) text += ', ' + plural(data.unreadable, 'directory', 'directories') + ' not read in full';
    const summary = document.getElementById('summary-text');
    if (data.shown < entries) {
      text += '; the ' + formatCount(data.shown) + ' largest drawn one by one';
      summary.title = 'Entries are embedded largest first while each holds at least 1/' + formatCount(data.limits[0]) +
        ' of the total and is among the ' + formatCount(data.limits[1]) + ' largest in its directory, ' +
        formatCount(data.limits[2]) + ' in all; the rest of each directory is one "smaller items" tile.';
    }
    summary.textContent = text;
    const legend = document.getElementById('legend');
    const items = [];
    const swatch = (cls, text) => {
      const span = document.createElement('span');
      const i = document.createElement('i');
      i.className = cls;
      span.appendChild(i);
      span.appendChild(document.createTextNode(text));
      items.push(span);
    };
    data.legend.forEach((row, k) => swatch('c' + k, shown(row[0]) + ' ' + formatSize(row[1])));
    swatch('other', 'other files');
    swatch('rest', 'smaller items');
    swatch('frame', 'directory');
    legend.replaceChildren(...items);
  }

  renderHeader();
  render();

  // The map's size changes with the window, and with the header's height.
  let pending = false;
  new ResizeObserver(() => {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => {
      pending = false;
      const size = [map.clientWidth, map.clientHeight];
      if (size[0] !== drawnSize[0] || size[1] !== drawnSize[1]) render();
    });
  }).observe(map);

  // For scripts that drive the page (its tests): what is drawn, read-only.
  window.qdTreemap = {
    tiles: () => tiles.map((t, i) => ({
      i, parent: t.parent, kind: t.node.kind, size: t.node.size, name: t.node.kind === 'rest' ? restLabel(t.node) : shown(t.node.name),
      path: shown(pathOf(t.node)), rect: [t.x, t.y, t.w, t.h], inner: t.inner,
      kidSum: t.node.kidSum || 0,
    })),
    view: () => shown(pathOf(stack[stack.length - 1])),
  };

  // The first view counts as drawn once the frame after it has begun.
  requestAnimationFrame(() => setTimeout(() => {
    window.qdFirstView = performance.now();
  }, 0));
})();
