// What the debug-traces page knows about trace events: the filters it offers,
// a one-line summary of each event kind, and how the core's timestamps read.
// Pure functions, so that node can check them without a page.

// Event-type prefixes the page offers as filters (the core matches each as a
// prefix of the event's "type"), with the message id of each label.
export const typeFilters = [
  ['Job', 'traces-type-job'],
  ['FileAdded', 'traces-type-file-added'],
  ['ExtensionJsMethodInvoked', 'traces-type-calls'],
  ['ExtensionStage', 'traces-type-stages'],
  ['ExtensionStageProcessStdout', 'traces-type-stdout'],
  ['ExtensionStageProcessStderr', 'traces-type-stderr'],
  ['ExtensionConsoleLog', 'traces-type-console'],
  ['OutputSizeRetry', 'traces-type-retry'],
  ['ExtensionReplCommand', 'traces-type-repl'],
];

// The console levels an extension writes.
export const levelFilters = ['debug', 'log', 'warn', 'error'];

// The events after which a job writes nothing more of its own.
export const endTypes = ['JobFinished', 'JobCancelled'];

const text = (value) => (value === null || value === undefined ? '' : String(value));
const stageName = (stage) => text(stage?.id);

function exitText(output) {
  if (!output || typeof output !== 'object') return '';
  if (output.type === 'code') return `exit ${text(output.code)}`;
  if (output.type === 'signal') return `signal ${text(output.signal)}`;
  return text(output.error);
}

function outcome(success, error) {
  return success ? '✓' : `✗ ${text(error)}`.trim();
}

// Each kind's summary from its fields; a kind not listed has none.
const summaries = {
  FileAdded: (e) => text(e.source?.type),
  JobCancelled: (e) => text(e.reason?.reason),
  // The job is written as {"<state>": {...}}.
  JobUpdated: (e) => {
    const [state, body] = Object.entries(e.job ?? {})[0] ?? [];
    return [text(state), stageName(body?.stage)].filter(Boolean).join(' · ');
  },
  ExtensionJsMethodInvoked: (e) => {
    const result = e.invocation_result;
    const failed = result?.type === 'error' ? ` ✗ ${text(result.error_message)}` : '';
    return `${text(e.method)} (${text(e.invocation_duration_microseconds)} µs)${failed}`;
  },
  ExtensionTemporaryDirectoryCreated: (e) => text(e.path),
  ExtensionOutputFilesPrepared: (e) => Object.values(e.files ?? {}).map(text).join(', '),
  ExtensionStageStarted: (e) => stageName(e.stage),
  ExtensionStageExecutablePrepared: (e) => text(e.execution_info?.command_line),
  ExtensionStageProcessStdoutLine: (e) => text(e.line),
  ExtensionStageProcessStdoutLineHandlingResult: (e) => text(e.line),
  ExtensionStageProcessStderrLine: (e) => text(e.line),
  ExtensionStageProcessStderrLineHandlingResult: (e) => text(e.line),
  ExtensionStageProcessExit: (e) => `${stageName(e.stage)}: ${exitText(e.output)}`,
  ExtensionStageProcessExitHandlingResult: (e) => `${stageName(e.stage)}: ${exitText(e.output)}`,
  ExtensionStageFinished: (e) => `${stageName(e.stage)} ${outcome(e.is_success, e.error_message)}`,
  JobFinished: (e) => outcome(e.is_success, e.error_message),
  OutputSizeRetryCandidateMeasured: (e) => `${text(e.quality)}: ${text(e.input_size)} → ${text(e.output_size)}`,
  OutputSizeRetrySelected: (e) => `${text(e.current_quality)} → ${text(e.next_quality)}`,
  OutputSizeRetryUnavailable: (e) => `${text(e.quality)}: ${text(e.reason)}`,
  OutputSizeRetrySkippedByPolicy: (e) => text(e.rule_id),
  OutputSizeRetryPolicyRuleInvalid: (e) => text(e.details),
  OutputSizeRetryCandidateCleaned: (e) => `${text(e.quality)}: ${text(e.paths_count)}`,
  OutputSizeRetryFailureFallback: (e) => text(e.error_message),
  JobError: (e) => text(e.error_message),
  ExtensionConsoleLog: (e) => `${text(e.entry?.level)}: ${(e.entry?.args ?? []).map(text).join(' ')}`,
  ExtensionReplCommand: (e) => {
    const result = e.result ?? {};
    const answer = result.type === 'ExecutionError' ? `✗ ${text(result.error)}` : text(result.output);
    return `${text(e.command?.code)} → ${answer}`;
  },
};

// One line about the event; long values are left to the page to cut.
export function summaryOf(event) {
  if (!event || typeof event !== 'object') return '';
  const summarise = Object.hasOwn(summaries, event.type) ? summaries[event.type] : null;
  if (!summarise) return '';
  try {
    return summarise(event).replace(/\s+/g, ' ').trim();
  } catch {
    return '';
  }
}

// Whether the event ends its job, and how.
export function endOf(event) {
  if (event?.type === 'JobFinished') return event.is_success ? 'succeeded' : 'failed';
  if (event?.type === 'JobCancelled') return 'cancelled';
  return null;
}

// The core writes UTC as "YYYY-MM-DD HH:MM:SS.mmm"; null for anything else.
export function parseTimestamp(value) {
  const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,3}))?$/.exec(String(value ?? ''));
  if (!m) return null;
  const [, y, mo, d, h, mi, s, ms = '0'] = m;
  const date = new Date(Date.UTC(+y, +mo - 1, +d, +h, +mi, +s, +ms.padEnd(3, '0')));
  return Number.isNaN(date.getTime()) ? null : date;
}

// The time of day with milliseconds in the locale, or the text as stored
// when it does not read.
export function formatTime(value, locale) {
  const date = parseTimestamp(value);
  if (!date) return text(value);
  return new Intl.DateTimeFormat(locale, {
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    fractionalSecondDigits: 3,
    hour12: false,
  }).format(date);
}

export function formatDateTime(value, locale) {
  const date = parseTimestamp(value);
  if (!date) return text(value);
  return new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'medium' }).format(date);
}

