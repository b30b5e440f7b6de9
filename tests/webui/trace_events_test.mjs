// The debug-traces page's reading of trace events and the media preview's
// signed proxy URL, under node: node tests/webui/trace_events_test.mjs
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { test } from 'node:test';

import { webuiModule } from './socket_transport.mjs';

const events = await webuiModule('pages/trace-events.js');
const proxy = await webuiModule('pages/file-proxy.js');

test('each kind of event reads as one line', () => {
  const stage = { id: 'encode', stageIndex: 0, totalStages: 2, extensionName: null };
  const cases = [
    [{ type: 'FileAdded', source: { type: 'APP_MENU' } }, 'APP_MENU'],
    [{ type: 'JobEnqueued' }, ''],
    [{ type: 'JobUpdated', job: { Running: { id: 'f', stage, progress: null } } }, 'Running · encode'],
    [{ type: 'JobUpdated', job: { Pending: { id: 'f' } } }, 'Pending'],
    [
      { type: 'ExtensionJsMethodInvoked', method: 'prepareStages', invocation_duration_microseconds: 12,
        invocation_result: { type: 'error', error_message: 'boom' } },
      'prepareStages (12 µs) ✗ boom',
    ],
    [{ type: 'ExtensionStageProcessStderrLine', stage, line: '  frame=1\n  fps=2 ' }, 'frame=1 fps=2'],
    [{ type: 'ExtensionStageProcessExit', stage, output: { type: 'signal', signal: 9 } }, 'encode: signal 9'],
    [{ type: 'ExtensionStageFinished', stage, is_success: true, error_message: null }, 'encode ✓'],
    [{ type: 'JobFinished', is_success: false, error_message: 'no space' }, '✗ no space'],
    [{ type: 'ExtensionConsoleLog', entry: { level: 'warn', args: ['a', 'b'] } }, 'warn: a b'],
    [
      { type: 'ExtensionReplCommand', command: { type: 'ExecuteCode', code: '1+1' },
        result: { type: 'ExecutionError', error: 'bad' } },
      '1+1 → ✗ bad',
    ],
    // What the page cannot read has no summary rather than a fault.
    [{ type: 'SomethingNew', x: 1 }, ''],
    [{ type: 'ExtensionOutputFilesPrepared', files: null }, ''],
    [{ type: 'toString' }, ''],
    [null, ''],
  ];
  for (const [event, expected] of cases) assert.equal(events.summaryOf(event), expected, JSON.stringify(event));
});

test('a job ends with its finished or cancelled event', () => {
  assert.equal(events.endOf({ type: 'JobFinished', is_success: true }), 'succeeded');
  assert.equal(events.endOf({ type: 'JobFinished', is_success: false }), 'failed');
  assert.equal(events.endOf({ type: 'JobCancelled', reason: {} }), 'cancelled');
  assert.equal(events.endOf({ type: 'JobError' }), null);
});

test("the core's timestamps are UTC; other text shows as stored", () => {
  assert.equal(events.parseTimestamp('2026-12-20 07:51:56.435')?.toISOString(), '2026-12-20T07:51:56.435Z');
  for (const text of ['2026-12-20T07:51:56Z', '', 'yesterday', undefined])
    assert.equal(events.parseTimestamp(text), null, String(text));
  assert.equal(events.formatTime('soon', 'en'), 'soon');
});

test('the proxy URL carries the signature the proxy checks', async () => {
  const shared = { fs_proxy_server_url: 'http://127.0.0.1:4242/internal/fs_proxy_endpoint_x', fs_proxy_secret: 's3cret' };
  const url = new URL(await proxy.inputFileUrl(shared, 'file_Ab1', 1700000000000));
  assert.equal(url.origin + url.pathname, shared.fs_proxy_server_url);
  assert.equal(url.searchParams.get('request_type'), 'INPUT_FILE');
  assert.equal(url.searchParams.get('id'), 'file_Ab1');
  assert.equal(url.searchParams.get('timestamp'), '1700000000000');
  const expected = createHmac('sha256', 's3cret')
    .update('timestamp_1700000000000_secret_s3cret_request_type_INPUT_FILE_id_file_Ab1')
    .digest('hex');
  assert.equal(url.searchParams.get('xxx'), expected);
  await assert.rejects(proxy.inputFileUrl({ fs_proxy_server_url: 'file:///etc' }, 'x'), /file proxy not available/);
});
