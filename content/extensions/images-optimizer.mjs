// Makes PNG pictures smaller with pngquant then optipng, JPEG pictures by
// decoding with djpeg and encoding again with cjpeg.
const tools = globalThis.quenloPlatform;
const pngQuality = { high: "0-90", medium: "0-80", low: "0-65" };
const jpegQuality = { high: "85", medium: "78", low: "65" };
const isPng = (c) => c.filesParams.inputFileExtension.toLowerCase() === "png";

export default {
  extensionMetadata() {
    return { name: "images-optimizer", version: 1, description: "Makes pictures smaller", supportedMediaType: "image" };
  },
  extensionVariables() {
    return tools.dependencyVariables(["pngquant", "optipng", "djpeg", "cjpeg"]);
  },
  checkExtensionSupportsFile(c) {
    return ["png", "jpg", "jpeg"].includes(c.filesParams.inputFileExtension.toLowerCase());
  },
  prepareExecutables(c) {
    return tools.executables(c, ["pngquant", "optipng", "djpeg", "cjpeg"]);
  },
  prepareStages(c) {
    const ext = c.filesParams.inputFileExtension;
    if (isPng(c))
      return {
        stages: [{ id: "quantise", executableId: "pngquant" }, { id: "deflate", executableId: "optipng" }],
        files: {
          quantised: { type: "temporary", nameWithExtension: "quantised.png" },
          out: { type: "output", nameWithExtension: c.filesParams.outputFileName + "." + ext },
        },
      };
    return {
      stages: [{ id: "decode", executableId: "djpeg" }, { id: "encode", executableId: "cjpeg" }],
      files: {
        decoded: { type: "temporary", nameWithExtension: "decoded.ppm" },
        out: { type: "output", nameWithExtension: c.filesParams.outputFileName + "." + ext },
      },
    };
  },
  makeStageArgs(c) {
    const q = tools.quality(c);
    switch (c.stage.id) {
      case "quantise":
        return ["--force", "--quality=" + pngQuality[q], "--speed", "3", "--strip", "--output", c.files.quantised,
                "--", c.files.input];
      case "deflate":
        return ["-quiet", "-clobber", "-o2", "-strip", "all", "-out", c.files.out, c.files.quantised];
      case "decode":
        return ["-outfile", c.files.decoded, c.files.input];
      default:
        return ["-quality", jpegQuality[q], "-optimize", "-progressive", "-outfile", c.files.out, c.files.decoded];
    }
  },
  onNewLine(c) {
    tools.noteLine(c);
    return { type: "skip" };
  },
  onExit(c) {
    return tools.exitResult(c);
  },
};
