// The body of an async function to run in the main window's page of a test
// build (its "__test_eval" command; see the README): feeds the page's own
// list a state of 10,000 files as the core's list event would, then moves
// one file's progress 50 times, one step every 50 ms, and answers the time
// to the first drawn list and the longest frame meanwhile.
const count = 10000;
const steps = 50;
const stage = { id: 'compress', stageIndex: 0, totalStages: 1, extensionName: 'video-optimizer' };
const files = {};
for (let i = 0; i < count; i++) {
  const id = `file_${String(i).padStart(10, '0')}`;
  files[id] = {
    id, mediaType: 'video', isAudioOnly: false, inputPath: `/home/user/Videos/clip-${i}.mp4`, inputFileSize: 10000000 + i,
    presetsOverride: {}, hasSettingsOverride: false, outputFiles: null, thumbnailPath: null, status: { type: 'idle' },
    fileSource: { type: 'MAIN_WINDOW', alt_pressed: false },
  };
}
// The event lines are made before the clock runs: only the page's work counts.
const line = () => JSON.stringify({ event: 'media-handler-files', payload: JSON.stringify(files) });
const send = (detail) => document.dispatchEvent(new CustomEvent('quenlo:event', { detail }));
const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
const rows = () => document.querySelectorAll('.file-row').length;
const firstLine = line();
let start = performance.now();
send(firstLine);
while (rows() === 0 || document.getElementById('main-summary').textContent.indexOf(String(count)) < 0) {
  if (performance.now() - start > 60000) throw new Error('the list did not show the files');
  await frame();
}
const firstList = performance.now() - start;
const first = Object.keys(files)[0];
const lines = [];
for (let s = 1; s <= steps; s++) {
  files[first].status = { type: 'processing', progress: { type: 'determinate', percentage: s * 2 }, stage };
  lines.push(line());
}
const writes = __quenlo.rowWrites;
let longest = 0;
let last = await frame();
let running = true;
const watch = (async () => {
  while (running) {
    const now = await frame();
    longest = Math.max(longest, now - last);
    last = now;
  }
})();
for (const detail of lines) {
  send(detail);
  await new Promise((resolve) => setTimeout(resolve, 50));
}
await new Promise((resolve) => setTimeout(resolve, 300));
running = false;
await watch;
return {
  files: count,
  firstListMs: Math.round(firstList),
  longestFrameMs: Math.round(longest),
  rowWritesDuringProgress: __quenlo.rowWrites - writes,
};
