// What a drop asks of the queue and which keys paste, for the payloads and
// key events the shell and the user may give.
import assert from 'node:assert/strict';
import { webuiModule } from './socket_transport.mjs';

const { dropRequest, isPasteKey } = await webuiModule('pages/main-drops.js');

let failures = 0;
function check(name, fn) {
  try {
    fn();
  } catch (error) {
    failures++;
    console.error(`${name}: ${error.stack ?? error}`);
  }
}

check('a drop of two files adds both from the main window with the Alt flag', () => {
  for (const alt of [false, true]) {
    assert.deepEqual(dropRequest({ position: { x: 1, y: 2 }, paths: ['/a.png', '/b c.mp4'], alt_is_pressed: alt }), {
      files: [{ absolutePath: '/a.png' }, { absolutePath: '/b c.mp4' }],
      source: { type: 'MAIN_WINDOW', alt_pressed: alt },
      newFilesMode: 'JUST_ADD',
    });
  }
});

check('a drop that names no file asks nothing', () => {
  for (const payload of [null, {}, { paths: [] }, { paths: 'x' }, { paths: [3, ''] }]) assert.equal(dropRequest(payload), null);
  assert.equal(dropRequest({ paths: ['/a.png'], alt_is_pressed: 'yes' }).source.alt_pressed, false);
});

check('Ctrl+V pastes outside editable fields only', () => {
  const key = (extra) => ({ ctrlKey: true, altKey: false, metaKey: false, shiftKey: false, key: 'v', target: { tagName: 'DIV' }, ...extra });
  const cases = [
    [{}, true],
    [{ key: 'V' }, true],
    [{ ctrlKey: false }, false],
    [{ shiftKey: true }, false],
    [{ altKey: true }, false],
    [{ key: 'c' }, false],
    [{ target: { tagName: 'INPUT' } }, false],
    [{ target: { tagName: 'textarea' } }, false],
    [{ target: { tagName: 'DIV', isContentEditable: true } }, false],
    [{ target: null }, true],
  ];
  for (const [extra, pastes] of cases) assert.equal(isPasteKey(key(extra)), pastes, JSON.stringify(extra));
});

if (failures) process.exit(1);
console.log('main drops unit: ok');
