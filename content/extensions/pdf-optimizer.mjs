// Rewrites a PDF with Ghostscript's /ebook settings: pictures above 225 dpi
// down to 150, text and vector content as they are. Medium also encodes the
// JPEG pictures again; low brings pictures above 165 dpi down to 110, and
// never lower: a page stays readable on screen and on paper.
const tools = globalThis.quenloPlatform;
const reencoded = ["-dPDFSETTINGS=/ebook", "-dPassThroughJPEGImages=false"];
const settings = {
  high: ["-dPDFSETTINGS=/ebook"],
  medium: reencoded,
  low: [...reencoded, "-dColorImageResolution=110", "-dGrayImageResolution=110"],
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
