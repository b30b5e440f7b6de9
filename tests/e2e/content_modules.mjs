// Calls a predefined extension's methods under node the way the program's
// loader sets it up: the platform tools evaluated first, as the global.
// Arguments: the content directory, the extension's name and a JSON list of
// {method: context} calls, made in order on one instance; prints the answers.
import { readFileSync } from "node:fs";

const [dir, name, calls] = process.argv.slice(2);
const load = (code) => import("data:text/javascript;base64," + Buffer.from(code).toString("base64"));
globalThis.__quenloSleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const tools = readFileSync(`${dir}/platform-tools.mjs`, "utf8")
  .replaceAll("$$__QUENLO_INTERNAL_CONSOLE_SYMBOL", "console")
  .replaceAll("$$__QUENLO_INTERNAL_SLEEP_SYMBOL", "__quenloSleep");
globalThis.quenloPlatform = (await load(tools)).default;
const extension = (await load(readFileSync(`${dir}/extensions/${name}.mjs`, "utf8"))).default;
const answers = JSON.parse(calls).map((call) => {
  const [[method, context]] = Object.entries(call);
  return extension[method](context);
});
console.log(JSON.stringify(answers));
