// Rewrites a PDF with Ghostscript at a smaller image resolution.
const tools = globalThis.quenloPlatform;
const settings = {
  high: ["-dPDFSETTINGS=/ebook"],
  medium: ["-dPDFSETTINGS=/screen"],
  low: ["-dPDFSETTINGS=/screen", "-dColorImageResolution=50", "-dGrayImageResolution=50",
        "-dMonoImageResolution=50"],
};

export default {
  extensionMetadata() {
    return { name: "pdf-optimizer", version: 1, description: "Makes PDFs smaller", supportedMediaType: "pdf" };
  },
  extensionVariables() {
    return tools.dependencyVariables(["gs"]);
  },
  checkExtensionSupportsFile(c) {
    return c.filesParams.inputFileExtension.toLowerCase() === "pdf";
  },
  prepareExecutables(c) {
    return tools.executables(c, ["gs"]);
  },
  prepareStages(c) {
    return {
      stages: [{ id: "rewrite", executableId: "gs" }],
      files: { out: { type: "output", nameWithExtension: c.filesParams.outputFileName + ".pdf" } },
    };
  },
  makeStageArgs(c) {
    // gs reads "%" in an output name as a page template.
    const out = c.files.out.split("%").join("%%");
    return ["-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", ...settings[tools.quality(c)],
            "-sOutputFile=" + out, c.files.input];
  },
  onNewLine(c) {
    tools.noteLine(c);
    return { type: "skip" };
  },
  onExit(c) {
    return tools.exitResult(c);
  },
};
