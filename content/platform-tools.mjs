// What the four predefined extensions share. The program exposes this
// module's default export as the global "quenloPlatform".

// The quality the user's presets chose; anything unknown reads as "high".
function quality(c) {
  const presets = c.params && c.params.presets;
  const type = presets && presets.quality && presets.quality.type;
  return type === "medium" || type === "low" ? type : "high";
}

// Each executable's health check, the same as the manifest's for it.
const healthchecks = /*HEALTHCHECKS*/ {};

// The variables of the named dependencies, one variable a dependency.
function dependencyVariables(names) {
  const variables = {};
  for (const name of names)
    variables[name] = { type: "embeddedDependencyExecutable", dependencyName: name, description: name };
  return variables;
}

// The installed executables, each checked as the manifest says.
function executables(c, names) {
  const out = {};
  for (const name of names) out[name] = { absolutePath: c.variables[name], healthcheck: healthchecks[name] };
  return out;
}

// One job's memory of a stage's output: the last standard-error line and
// whether the tool said its output is incomplete. An engine runs one job.
const runs = {};
function stageRun(c) {
  const id = c.stage ? c.stage.id : "";
  if (!runs[id]) runs[id] = { lastError: "", incomplete: "" };
  return runs[id];
}

// Lines that a tool prints when its output is cut short even though it
// exits with 0.
const incompleteOutput = [/Error writing trailer/, /No space left on device/, /Premature end of JPEG file/];

// Remembers a line of a stage; true when it was a standard-error line.
function noteLine(c) {
  const output = c.output;
  if (!output || output.type !== "stderr") return false;
  const run = stageRun(c);
  if (output.line.trim() !== "") run.lastError = output.line.trim();
  if (!run.incomplete && incompleteOutput.some((pattern) => pattern.test(output.line))) run.incomplete = output.line.trim();
  return true;
}

// "complete" only for exit code 0 without a line saying the output is
// incomplete; otherwise the tool's own words.
function exitResult(c) {
  const run = stageRun(c);
  const output = c.output;
  if (output.type === "code" && output.code === 0) {
    if (run.incomplete) return { type: "error", error: run.incomplete };
    return { type: "complete" };
  }
  const ended = output.type === "code" ? "exit code " + output.code
              : output.type === "signal" ? "signal " + output.signal : output.error;
  const executable = c.stage ? c.stage.executableId : "the tool";
  return { type: "error", error: run.lastError ? run.lastError : executable + " ended with " + ended };
}

function sleep(ms) {
  return $$__QUENLO_INTERNAL_SLEEP_SYMBOL(ms);
}

function log(...items) {
  $$__QUENLO_INTERNAL_CONSOLE_SYMBOL.log(...items);
}

export default { quality, healthchecks, dependencyVariables, executables, noteLine, exitResult, sleep, log };
