// Makes a GIF smaller with gifsicle's lossy optimisation. Medium is only a
// little lossier than high: it is what runs again on a GIF that high made
// larger, which is lossy already, and much more loss on it shows.
const tools = globalThis.quenloPlatform;
const lossy = { high: "30", medium: "40", low: "80" };

export default {
  extensionMetadata() {
    return { name: "gif-optimizer", version: 1, description: "Makes GIFs smaller", supportedMediaType: "gif" };
  },
  extensionVariables() {
    return tools.dependencyVariables(["gifsicle"]);
  },
  checkExtensionSupportsFile(c) {
    return c.filesParams.inputFileExtension.toLowerCase() === "gif";
  },
  prepareExecutables(c) {
    return tools.executables(c, ["gifsicle"]);
  },
  prepareStages(c) {
    return {
      stages: [{ id: "optimise", executableId: "gifsicle" }],
      files: { out: { type: "output", nameWithExtension: c.filesParams.outputFileName + ".gif" } },
    };
  },
  makeStageArgs(c) {
    return ["-O3", "--lossy=" + lossy[tools.quality(c)], c.files.input, "-o", c.files.out];
  },
  onNewLine(c) {
    tools.noteLine(c);
    return { type: "skip" };
  },
  onExit(c) {
    return tools.exitResult(c);
  },
};
