// Whether a command is there yet, asked without doing anything: a call
// without its required arguments is refused before the command body runs,
// and a command that is not built answers so instead. Only for commands
// that take a required argument (a setter of a flag, a text to write).
import { invoke, isNotBuilt } from '../../ipc.js';

// The not-built text, or null when the command is there.
export async function notBuiltText(cmd) {
  try {
    await invoke(cmd, {});
    return null;
  } catch (error) {
    return isNotBuilt(error) ? String(error.message) : null;
  }
}

// A setting whose getter answers while its setter is missing shows as not
// built before anyone tries to change it.
export async function checkSetter(setting) {
  if (setting.notBuilt || !setting.spec.set) return;
  const [cmd] = setting.spec.set(setting.value);
  const text = await notBuiltText(cmd);
  if (text) setting.fail(new Error(text));
}
